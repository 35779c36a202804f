#pragma once
// Unpacking an update archive into its directory. The archive comes from
// outside (the platform's FTP server, the OTA client), so it is listed first
// without writing anything: a gzip'd tar of ustar or GNU headers only, whose
// members are regular files and directories with a relative, non-empty name
// without a ".." component that names more than the directory itself and
// none of the names the program keeps there itself, no setuid, setgid or
// sticky bit, and sizes (with the directories tar makes on the way) that fit
// the destination's free space and entries. Then "tar" runs as a program
// (never through a shell, owners and modes not kept) behind a marker that
// tells a later start that an unpack was cut short. tar never reads the
// archive itself: the program decompresses it once more and hands tar, on
// its standard input, only the blocks this second listing passed, up to the
// archive's end, so what tar unpacks is exactly what was checked even when
// the file changes meanwhile, and tar's own guesses at compressions and
// formats never come into it. A walk then refuses anything but regular files
// and directories.
#include <cstddef>
#include <cstdint>

// The marker's name inside the destination directory.
#define UPDATE_UNPACK_MARKER ".kxb_unpacking"

// What one archive may hold, checked as the listing goes, so that what a
// package makes the listing, tar and the walks after them do stays small:
// a package is its description and a few parts, a generated one the files
// of the installed software, far below these (the depth takes every part
// path a description may name, UPDATE_PART_PATH_MAX, as "d/d/../f").
#define UPDATE_MEMBERS_MAX 8192     // files and directories
#define UPDATE_NAME_MAX 1024        // bytes of a member's name
#define UPDATE_NAME_DEPTH_MAX 128   // directories a name goes down

// 1 when a member's name resolves to one of the names the program keeps in
// an update directory itself (the markers, the generated package), or to a
// path below one; else 0.
int update_name_reserved(const char *name);

// Lists the gzip'd tar read from fd and checks every member as above, with
// at most room bytes of contents and entries files and directories. 0, or -1
// with the reason ("member ../x: ..") in why. Reads fd up to the archive's
// end block. When out is not -1, the blocks the listing passed go there as
// they pass, ending with the end blocks: the stream tar is given.
int update_archive_stream(int fd, uint64_t room, uint64_t entries, int out, char *why,
                          size_t why_len);
// The same without limit on entries and without writing anything.
int update_archive_list_fd(int fd, uint64_t room, char *why, size_t why_len);
// The same for the file at path, which must be a regular file (not followed
// through a link).
int update_archive_list(const char *path, uint64_t room, char *why, size_t why_len);
// Bytes a non-root writer may still use in the file system of dir; 0 when
// it cannot be told.
uint64_t update_free_room(const char *dir);
// Files and directories that may still be made there; UINT64_MAX when the
// file system has no such limit, 0 when it cannot be told.
uint64_t update_free_entries(const char *dir);

// 1 when nothing below dir is other than a regular file or directory (links
// are not followed), else 0.
int update_dir_plain(const char *dir);
// Everything below dir goes (links unlinked, never followed); dir stays.
void update_dir_empty(const char *dir);
// The same, but the regular file keep (when it lies below dir) stays.
void update_dir_empty_but(const char *dir, const char *keep);
// Every file below dir goes except the n paths of keep (full paths, compared
// without "." components and repeated slashes) and the marker; directories
// left empty go. The number of files removed.
int update_dir_keep_only(const char *dir, const char *const *keep, int n);
// dir, when it is there, a directory of mode 0755 owned by the program's
// user, so no other user can drop a file in it. 0, or -1 when it is
// missing, no directory or cannot be changed.
int update_dir_secure(const char *dir);

int update_marker_make(const char *dir);
void update_marker_drop(const char *dir);
// 1 when dir holds the marker of an unpack that did not end.
int update_marker_present(const char *dir);

// Called while tar runs (the watchdog's feed of a loop), may be null.
typedef void (*update_unpack_tick)(void *arg);

// Secures dir, lists, empties dir (all but the archive itself when it lies
// there), marks, runs tar_prog ("tar" unless a test says otherwise) as
// "tar --no-same-owner --no-same-permissions -xf - -C dir" fed with the
// listed stream and walks dir. 0 with the marker left in place (the caller
// drops it once the package is accepted, or empties dir); -1 with why set
// when the listing refused the archive (dir unchanged); -2 with why set when
// the unpack failed after dir was emptied (dir emptied again).
int update_unpack(const char *tar_prog, const char *archive, const char *dir,
                  update_unpack_tick tick, void *tick_arg, char *why, size_t why_len);
// The same for the archive already open on fd (read from its start, left
// open), for a caller that has checked which file it is; archive is its
// path, kept when it lies in dir.
int update_unpack_fd(const char *tar_prog, int fd, const char *archive, const char *dir,
                     update_unpack_tick tick, void *tick_arg, char *why, size_t why_len);
