#pragma once
// "/data/update/" has one holder at a time. The self-update and the update
// download both empty it and unpack a package into it, the UDS server's
// update check prunes it to what a tester's description names, and a
// package accepted there stays in the hands of the one that checked it
// while it waits (for its MCU2 flash, or for the program's end). A take while the
// directory is held is refused, also one by the holder itself (a second
// package would be unpacked over the first); a hold ends only by its
// holder's release. Process-wide, from any thread.
#include <cstddef>

enum update_holder {
    UPDATE_HOLDER_NONE = 0,
    UPDATE_HOLDER_SELF_UPDATE,
    UPDATE_HOLDER_DOWNLOAD,
    UPDATE_HOLDER_TESTER,
};

// 0 when who holds the directory from now on, -1 when it is held already.
int update_dir_take(update_holder who);
// Ends who's hold; nothing when another holds the directory.
void update_dir_release(update_holder who);
update_holder update_dir_holder();
// Tests: the directory as a fresh process finds it, held by nobody.
void update_dir_hold_reset();

// The marker of an accepted package's MCU2 flash that has not ended, in
// the package's directory: it holds the package's path, so that a start
// after a power cut reports that update as failed. The flash removes it
// once it has succeeded, before anyone is told (the program then ends).
#define UPDATE_FLASH_MARKER ".kxb_flashing"

// The marker, durable, with package as its text; 0, or -1 when it cannot
// be written.
int update_flash_mark(const char *dir, const char *package);
// 1 when dir holds the marker, its text (empty when unreadable) in buf; 0
// when there is none.
int update_flash_marked(const char *dir, char *buf, size_t len);
void update_flash_unmark(const char *dir);
