#pragma once
// The NMEA 0183 parser of the GNSS receiver: the last decoded value of each
// sentence type, the decoder of one checked sentence (gps_msg_pro) and the
// splitter that takes checked sentences out of the received bytes.
#include <cstddef>
#include <cstdint>

#include "runtime/event_types.h"

struct octstr;

struct utc_type {
    uint16_t year;
    uint16_t month;
    uint16_t day;
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
};

struct lon_type {
    double lon;    // degrees, negative west
    uint8_t dir;
};

struct lat_type {
    double lat;    // degrees, negative south
    uint8_t dir;
};

struct gps_rmc_type {
    utc_type utc;
    struct lon_type lon_type;
    struct lat_type lat_type;
    float speed;    // km/h
    float course;   // degrees
    uint8_t st;
};

struct gps_vtg_type {
    float n_speed;
    float k_speed;
    float t_course;
    float m_course;
    uint8_t st;
};

struct gps_gga_type {
    utc_type utc;
    struct lon_type lon_type;
    struct lat_type lat_type;
    float hdop;
    float antenna_elevation;   // geoid separation
    float altitude;
    uint8_t use_sat_num;
    uint8_t st;
};

struct gps_gsa_type {
    double pdop;
    double hdop;
    double vdop;
    uint8_t channel[12];
    uint8_t mode;
    uint8_t st;
};

struct gps_gsv_type {
    sats_type sats[16];
    uint8_t bag_num;
    uint8_t view_sat_num;
    uint8_t st;
};

struct gps_gll_type {
    utc_type utc;
    struct lon_type lon_type;
    struct lat_type lat_type;
    uint8_t st;
};

struct gps_nmea_type {
    gps_rmc_type rmc;
    gps_vtg_type vtg;
    gps_gga_type gga;
    gps_gsa_type gsa;
    gps_gsv_type gsv;
    gps_gsv_type gsv_tmp;
    gps_gll_type gll;
};

// Sentences are at most 82 characters: a '$' with no carriage return within
// this many bytes is noise, not the start of a sentence.
constexpr int GPS_SENTENCE_BOUND = 128;
// The receive buffer never holds more than this; older bytes go first.
constexpr int GPS_BUF_MAX = 4096;

void gps_nmea_init(gps_nmea_type *record);
// Decodes one sentence ("$" through the carriage return, checksum already
// verified) into the record. -1 for a null argument or an unknown type, else
// the validity byte of the part it decoded.
int gps_msg_pro(gps_nmea_type *record, const octstr *sentence);
// The same on raw bytes.
int gps_msg_pro_data(gps_nmea_type *record, const char *data, size_t len);

// 1 when the sentence's '*' stands four characters before its end and its
// two hexadecimal digits (either case) are the exclusive-or of the
// characters between '$' and '*'.
int gps_nmea_check(const char *data, size_t len);

// An empty receive buffer with room for GPS_BUF_MAX bytes, so that receiving
// never grows it.
octstr *gps_buf_create();
// Appends received bytes, dropping the oldest beyond GPS_BUF_MAX.
void gps_buf_append(octstr *buf, const void *data, long len);
// Takes every complete sentence out of buf and decodes the checked ones into
// the record; a partial sentence stays for the next call. The number of
// sentences decoded.
int gps_buf_process(octstr *buf, gps_nmea_type *record);
