#pragma once
// A named ring of record files in one directory ("<name>_%03d.dat"), each with
// a 60-byte header protected by a CRC. Records are appended to the newest file
// and read and removed at the oldest; a full ring overwrites its oldest file.
// At open the directory is rescanned, damaged files are deleted and the two
// ends are found again by the files' sequence ids (a circle of 5000).
//
// A store belongs to one component and is used on its loop only: no lock.
#include <dirent.h>
#include <cstdint>

enum data_store_file_status {
    DS_FILE_STATUS_NONE = 0,    // nothing done: no record, or the file is full
    DS_FILE_STATUS_SUCCESS = 1,
    DS_FILE_STATUS_ERROR = 2,
};

enum ds_file_limit_type {
    DS_FILE_LIMIT_FILE_SIZE = 0,    // size (header included) >= limit bytes
    DS_FILE_LIMIT_TIME_PERIOD = 1,  // >= 2 records and last - first >= limit s
    DS_FILE_LIMIT_DATA_COUNT = 2,   // count >= limit
};

#define DS_FILE_HEADER_SIZE 60
#define DS_FILE_MAGIC 0xAA55
#define DS_ID_CIRCLE 5000           // session and sequence ids run 0..4999
#define DS_MAX_VAR_RECORD 65535     // a variable record's 2-byte length

// On-disk header: packed, host byte order except crc (big-endian).
struct __attribute__((packed)) data_store_file_header {
    uint16_t magic_num;
    int64_t time_delta;
    uint64_t start_offset;
    uint16_t session_id;
    uint16_t sequence_id;
    uint16_t data_len;
    uint64_t size;
    uint64_t count;
    int64_t first_sec;
    int64_t last_sec;
    uint8_t crc[4];     // crc32 (initial 0) of bytes 0-55, big-endian
};
static_assert(sizeof(data_store_file_header) == DS_FILE_HEADER_SIZE, "header is 60 bytes");

struct data_store_ops {
    // Time of a record in seconds; the store's ops may be null, and so may this.
    long (*get_sec)(const void *record, int record_len);
};

struct data_store_info {
    const char *name;
    data_store_ops *ops;
};

// Directory-entry selector handed to scandir; a store named N registers one
// that returns is_data_store_file(N, entry).
typedef int (*data_store_file_filter)(const struct dirent *entry);

struct data_store;

// What the last read of a record saw: the file it came from and the bytes it
// consumed (length field included). Ids are -1 when there is none.
struct data_store_head_ctx {
    int session_id;
    int sequence_id;
    int read_len;
};

struct data_store_file {
    int fd;                     // open read-write
    char *path;                 // full path (pool string)
    data_store *ds;
    data_store_ops *ops;
    data_store_file_header header;
    int header_dirty;
    data_store_head_ctx head_ctx;
};

struct data_store {
    char *name;
    int name_len;
    char *path;                 // directory, with its trailing '/'
    char *file_pattern_str;     // full path of file 0; digits at prefix_len
    int prefix_len;
    int file_name_len;
    int max_file_count;         // 2..1000
    int data_len;               // 0: variable-length records
    int type;                   // ds_file_limit_type
    int type_val;               // the limit in bytes, seconds or records
    int force_new_session;
    data_store_ops *ops;
    int start_file_num;
    data_store_file *start_file;    // read end
    int end_file_num;
    data_store_file *end_file;      // write end; == start_file when the numbers match
    int adjust_start_file_num;
    int adjust_end_file_num;
    int adjust_cur_file_num;
    int adjust_finish;
};

// Registries. Both copy nothing: info and its name must outlive the store.
int register_data_store_info(data_store_info *info);
int register_data_store_file_filter(const char *name, data_store_file_filter filter);
// 1 when entry names one of the files of the open store name, else 0.
int is_data_store_file(const char *name, const struct dirent *entry);

// path must exist and end with '/'. unit: for sizes "B", "KB", "MB", "GB";
// for time periods "s", "m", "h", "d"; ignored for counts. Null on failure.
data_store *data_store_open(const char *name, const char *path, int max_file_count, int data_len,
                            int type, int type_val, const char *unit, int force_new_session);
// One record (variable length, at most 65535 bytes), or len / data_len
// records with a fixed record length.
int data_store_append(data_store *ds, const void *data, int len);
// Oldest record not yet removed, in a new pool buffer (sysbuf_put). NONE with
// *data null and *len 0 when the store holds no record.
int data_store_get_head(data_store *ds, void **data, int *len);
// Removes the record of the last data_store_get_head: 1, or 0 when none.
int data_store_remove_head(data_store *ds);
// Makes appends and removals durable (records fsynced before headers): 0 / -1.
int data_store_save(data_store *ds);
void data_store_close(data_store *ds);

const char *data_store_get_name(data_store *ds);
const char *data_store_get_path(data_store *ds);
int data_store_get_max_file_count(data_store *ds);
int data_store_get_data_len(data_store *ds);
int data_store_get_type(data_store *ds);
int data_store_get_type_val(data_store *ds);
data_store_file *data_store_get_start_file(data_store *ds);
data_store_file *data_store_get_end_file(data_store *ds);
int data_store_get_start_file_num(data_store *ds);
int data_store_get_end_file_num(data_store *ds);
data_store_ops *data_store_get_ops(data_store *ds);
// New pool strings (sysbuf_put): the full path of file n, and its bare name.
char *data_store_get_full_path(data_store *ds, int n);
char *data_store_get_file_name(data_store *ds, int n);

int data_store_file_get_session_id(data_store_file *f);
int data_store_file_get_sequence_id(data_store_file *f);
long data_store_file_get_time_delta(data_store_file *f);
int data_store_file_get_data_len(data_store_file *f);
long data_store_file_get_start_offset(data_store_file *f);
long data_store_file_get_size(data_store_file *f);
long data_store_file_get_count(data_store_file *f);
long data_store_file_get_first_sec(data_store_file *f);
long data_store_file_get_last_sec(data_store_file *f);
const char *data_store_file_get_path(data_store_file *f);
int data_store_file_get_header_size(data_store_file *f);

// Time-delta adjustment: mark the current end file as the first (head) and
// later as the last (tail) file to adjust, then each data_store_adjust call
// writes time_delta into one file, from the tail back towards the head.
// Marks: 0, or 2 when refused. Adjust: 0 when a file was adjusted, 1 when the
// adjustment is finished, -1 without marks or on a write failure.
int data_store_adjust_mark_head(data_store *ds);
int data_store_adjust_mark_tail(data_store *ds);
int data_store_adjust(data_store *ds, long time_delta);
// The time_delta of a closed file on disk: 0 / -1.
int data_store_file_update_time_delta(const char *path, long time_delta);
int data_store_file_peek_time_delta(const char *path, long *time_delta);
