#pragma once
// The update description: the small XML file of an update package that names
// its parts and the MD5 sign of each. Its array "update" holds one array per
// part, named by what the part is ("mcu2", "kxb", in any letter case), each
// with the keys "file" (relative to the description's base directory) and
// "sign" (32 hex digits). The update download, the UDS server's update check
// and the self-update read it and check the parts the same way.
struct config_array;
struct octstr;
struct xml_bound;

// The two descriptions and the base directories of their "file" keys.
#define UPDATE_DESC_PATH "/data/update/update.xml"
#define UPDATE_DESC_BASE "/data/update/"
#define UPDATE_DESC_EXT_PATH "/extdata/update/VYK_Wren_tbox_update/tbox_update.xml"
#define UPDATE_DESC_EXT_BASE "/extdata/update/"

// The longest full path of a part: it fits the fixed fields it is copied
// into (the MCU2 flash request's file name, 256 bytes) with a byte to spare,
// so a receiver tells a cut one. A longer one is refused, as a cut path
// would name another file than the check covered.
#define UPDATE_PART_PATH_MAX 254

// What a part is, by its array's name.
enum update_part_kind {
    UPDATE_PART_OTHER = 0,
    UPDATE_PART_MCU2 = 1,
    UPDATE_PART_KXB = 2,
};

// The result of checking one part.
enum update_part_result {
    // no "file" or "sign", a sign that is no 16 bytes, or a "file" that is
    // absolute, empty, holds a ".." component, is a name the program keeps
    // for itself, passes through a link, is no regular file or makes a full
    // path longer than UPDATE_PART_PATH_MAX: nothing at the path may be
    // touched for it
    UPDATE_PART_INVALID = -1,
    // the file is there and its MD5 differs from the sign (or it could not
    // be read to its end)
    UPDATE_PART_BAD_SIGN = 0,
    UPDATE_PART_GOOD = 1,
};

// One part as the check saw it, handed to the walk's function.
struct update_part {
    const char *name;        // the array's name
    update_part_kind kind;
    update_part_result result;
    const char *path;        // the full path, or null when "file" was unusable
};

// What a description may hold. It comes with a package from outside; the
// largest legitimate one names a few parts (the MCU2 firmware, the box's own
// software, a handful more), each an array of two keys: the bound takes 40
// parts with paths of the longest length, in 64 KiB.
extern const xml_bound update_desc_bound;
// The description's tree, or null when the file is missing, does not parse
// or passes update_desc_bound. Destroy with config_array_destroy.
config_array *update_desc_read(const char *path);
// The array "update" of a description, borrowed; null when it has none.
config_array *update_desc_parts(config_array *desc);
update_part_kind update_part_kind_of(const char *name);
// 1 when file is a path that may be joined to a base directory: relative,
// not empty, no ".." component, and none of the names the program keeps in
// an update directory itself (update_name_reserved), at any spelling.
int update_part_file_ok(const octstr *file);
// Checks one part array against the files under base (ending with "/").
// *path_out (when not null) gets the full path as a new pool string
// (sysbuf_put) when "file" was usable, else null.
update_part_result update_part_check(config_array *part, const char *base, char **path_out);
// Checks every part of parts in the order they stand and calls func for
// each; a non-zero return stops the walk. The number of parts checked.
int update_desc_check(config_array *parts, const char *base,
                      int (*func)(const update_part *part, void *arg), void *arg);
