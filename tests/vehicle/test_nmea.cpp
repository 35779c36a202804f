// The NMEA parser and the receive buffer's splitter: each sentence type's
// fields and validity, the decoding rules' edge cases, and hostile input
// (bad checksums, truncated and overlong sentences, numeric junk, NUL and
// high bytes, binary frames and unclosed '$' in the stream).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "base/octstr.h"
#include "base/sysbuf.h"
#include "vehicle/gnss/nmea.h"

namespace {

// "$" + body + "*hh\r\n" with the right check digits.
std::string sentence(const std::string &body, bool lower = false)
{
    // The check sum is the XOR of the bytes between '$' and '*', neither included. Unsigned bytes
    // keep values from 0x80 up from being sign-extended.
    unsigned char sum = 0;
    for (unsigned char c : body)
        sum ^= c;
    // The tail is five characters, "*hh\r\n", and the terminating NUL, so eight bytes are enough.
    char tail[8];
    snprintf(tail, sizeof tail, lower ? "*%02x\r\n" : "*%02X\r\n", sum);
    return "$" + body + tail;
}

// Feeds bytes through the splitter as the tick does.
struct Stream {
    // Owned by the Stream and destroyed with it, so a Stream must not be copied: both copies would
    // destroy the same buffer.
    octstr *buf = gps_buf_create();
    // Kept from one feed() to the next, so a later sentence updates what earlier ones stored.
    gps_nmea_type rec{};
    ~Stream() { octstr_destroy(buf); }
    int feed(const std::string &bytes)
    {
        // One append and one pass of the splitter. The result counts the sentences handed to the
        // decoder, including those whose fields then fail, so a test has to look at st as well.
        gps_buf_append(buf, bytes.data(), static_cast<long>(bytes.size()));
        return gps_buf_process(buf, &rec);
    }
};

// Hands one whole sentence straight to the decoder, without the splitter. The tests expect 1 for a
// valid part, 0 for a known type that fails a check and -1 for a type that is not decoded.
int decode(gps_nmea_type *rec, const std::string &s)
{
    return gps_msg_pro_data(rec, s.data(), s.size());
}

class Nmea : public ::testing::Test {
protected:
    void SetUp() override { logcap::start(); }
};

// The valid sentences that the tests below start from. Positions are degrees and minutes run
// together: 3150.7833 is 31 degrees and 50.7833 minutes.
const char RMC[] = "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426,,,A";
const char GGA[] = "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,38.5,M,-3.2,M,,";
// Twelve satellite id fields follow the fix type, and empty ones still count. Here 24 is the
// eighth, so it lands in channel[7].
const char GSA[] = "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1";
const char VTG[] = "GPVTG,45.5,T,40.0,M,10.0,N,18.5,K,A";
const char GLL[] = "GPGLL,3150.7833,N,11711.9196,E,083559.00,A,A";

TEST_F(Nmea, EachTypeDecodesItsFields)
{
    struct row {
        const char *body;
        std::function<void(const gps_nmea_type &)> check;
    };
    const row rows[] = {
        {RMC,
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.rmc.st);
             EXPECT_EQ(8, r.rmc.utc.hour);
             EXPECT_EQ(35, r.rmc.utc.minute);
             EXPECT_EQ(59, r.rmc.utc.second);
             EXPECT_EQ(19, r.rmc.utc.day);
             EXPECT_EQ(4, r.rmc.utc.month);
             // The date is ddmmyy, so 190426 gives day 19, month 4 and year 2000 + 26.
             EXPECT_EQ(2026, r.rmc.utc.year);
             // Minutes become a fraction of a degree: 50.7833 / 60 is about 0.8464, so the
             // latitude is about 31.8464.
             EXPECT_NEAR(31 + 50.7833 / 60, r.rmc.lat_type.lat, 1e-9);
             EXPECT_EQ('N', r.rmc.lat_type.dir);
             EXPECT_NEAR(117 + 11.9196 / 60, r.rmc.lon_type.lon, 1e-9);
             // The sentence gives knots and the record holds km/h: 10.0 * 1.852 = 18.52.
             EXPECT_FLOAT_EQ(18.52f, r.rmc.speed);
             EXPECT_FLOAT_EQ(45.5f, r.rmc.course);
         }},
        {"GPRMC,083559,A,3150.7833,S,11711.9196,W,0,,190426",
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.rmc.st);   // no course: still valid, 0
             // South and west make the value negative. This row also shows that a time without a
             // fraction is accepted.
             EXPECT_LT(r.rmc.lat_type.lat, 0);
             EXPECT_LT(r.rmc.lon_type.lon, 0);
             EXPECT_EQ(0.0f, r.rmc.course);
         }},
        {GGA,
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.gga.st);
             EXPECT_EQ(8, r.gga.use_sat_num);
             EXPECT_FLOAT_EQ(1.01f, r.gga.hdop);
             EXPECT_FLOAT_EQ(38.5f, r.gga.altitude);
             EXPECT_FLOAT_EQ(-3.2f, r.gga.antenna_elevation);
         }},
        {GSA,
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.gsa.st);
             EXPECT_EQ('A', r.gsa.mode);
             EXPECT_EQ(4, r.gsa.channel[0]);
             // An empty id field reads as 0 and keeps its place; the ids after it do not move up.
             EXPECT_EQ(0, r.gsa.channel[2]);
             EXPECT_EQ(24, r.gsa.channel[7]);
             EXPECT_DOUBLE_EQ(2.5, r.gsa.pdop);
             EXPECT_DOUBLE_EQ(1.3, r.gsa.hdop);
             EXPECT_DOUBLE_EQ(2.1, r.gsa.vdop);
         }},
        {VTG,
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.vtg.st);
             EXPECT_FLOAT_EQ(45.5f, r.vtg.t_course);
             EXPECT_FLOAT_EQ(40.0f, r.vtg.m_course);
             EXPECT_FLOAT_EQ(10.0f, r.vtg.n_speed);
             EXPECT_FLOAT_EQ(18.5f, r.vtg.k_speed);
         }},
        {GLL,
         [](const gps_nmea_type &r) {
             EXPECT_EQ(1, r.gll.st);
             EXPECT_EQ(35, r.gll.utc.minute);
         }},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.body);
        // A new zeroed record for each row, so that st can be 1 through this sentence alone.
        gps_nmea_type rec{};
        EXPECT_EQ(1, decode(&rec, sentence(c.body)));
        c.check(rec);
    }
}

TEST_F(Nmea, AnyTalkerIsAccepted)
{
    gps_nmea_type gp{}, gn{};
    std::string body = RMC;
    decode(&gp, sentence(body));
    // The body has no '$', so index 1 is the 'P' of "GP" and the result is "GNRMC". sentence()
    // then works out new check digits.
    body[1] = 'N';
    decode(&gn, sentence(body));
    EXPECT_EQ(1, gn.rmc.st);
    // Compares the whole part byte by byte, so a talker that changed any field would show, not
    // just one that changed st.
    EXPECT_EQ(0, memcmp(&gp.rmc, &gn.rmc, sizeof gp.rmc));
    gps_nmea_type gl{};
    EXPECT_EQ(1, decode(&gl, sentence("GNGSA,A,3,21,22,,,,,,,,,,,1.0,1.0,1.0")));
    EXPECT_EQ(0, decode(&gl, sentence("GLGSA,A,3,65,66,,,,,,,,,,,1.0,1.0,1.0")));   // ids above 32
    EXPECT_EQ(-1, decode(&gl, sentence("GPZDA,083559.00,19,04,2026,00,00")));
    EXPECT_EQ(-1, gps_msg_pro(nullptr, nullptr));
    EXPECT_EQ(-1, gps_msg_pro(&gl, nullptr));
}

TEST_F(Nmea, EmptyDateKeepsThePreviousDate)
{
    gps_nmea_type rec{};
    decode(&rec, sentence(RMC));
    // The trailing comma makes the date field present but empty, which keeps the stored date while
    // the time moves on to 9:00. A sentence that ends before that field is invalid instead, as a
    // row of rmc_bad shows.
    EXPECT_EQ(1, decode(&rec, sentence("GPRMC,090000.00,A,3150.7833,N,11711.9196,E,0,0,")));
    EXPECT_EQ(1, rec.rmc.st);
    EXPECT_EQ(9, rec.rmc.utc.hour);
    EXPECT_EQ(19, rec.rmc.utc.day);
    EXPECT_EQ(2026, rec.rmc.utc.year);
}

// Sentences that fail a field's check: the part's validity goes to 0.
TEST_F(Nmea, FailingFieldsClearTheValidity)
{
    // sentence() gives each row correct check digits, so it is the field checks that refuse it.
    const char *rmc_bad[] = {
        "GPRMC,083559.00,V,3150.7833,N,11711.9196,E,10.0,45.5,190426",   // void
        "GPRMC,245959.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426",   // hour
        "GPRMC,086059.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426",   // minute
        "GPRMC,083560.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190426",   // second
        "GPRMC,083559.00000,A,3150.7833,N,11711.9196,E,10.0,45.5,190426",  // 11 chars
        "GPRMC,0835,A,3150.7833,N,11711.9196,E,10.0,45.5,190426",         // short time
        "GPRMC,083559.00,A,9150.7833,N,11711.9196,E,10.0,45.5,190426",   // lat > 90
        "GPRMC,083559.00,A,3150.78333333,N,11711.9196,E,10.0,45.5,190426",  // lat 13 chars
        "GPRMC,083559.00,A,3150.7833,X,11711.9196,E,10.0,45.5,190426",   // direction
        "GPRMC,083559.00,A,3150.7833,,11711.9196,E,10.0,45.5,190426",    // direction missing
        "GPRMC,083559.00,A,3150.7833,N,18000.0000,E,10.0,45.5,190426",   // lon 180
        "GPRMC,083559.00,A,3150.7833,N,11711.91966666,E,10.0,45.5,190426",  // lon 14 chars
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,-1.0,45.5,190426",   // speed < 0
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,360.0,190426",  // course 360
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190400",   // yy 00
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,000426",   // day 0
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,190026",   // month 0
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,321326",   // day 32 month 13
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5,1904",     // short date
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,nan,45.5,190426",    // junk numbers
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,inf,45.5,190426",
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,1e1,45.5,190426",
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0x,45.5,190426",
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,4.5.5,190426",
        "GPRMC,083559.00,A,nan,N,11711.9196,E,10.0,45.5,190426",
        "GPRMC,083559.00,A,-3150.7833,N,11711.9196,E,10.0,45.5,190426",
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.000000000000000000000000000000000,45.5,"
        "190426",   // overlong number
        "GPRMC,083559.00,A,3150.7833,N,11711.9196,E,10.0,45.5",   // date field missing
        "GPRMC,083559.00,A",                                      // fields missing
        "GPRMC,",
    };
    for (const char *b : rmc_bad) {
        SCOPED_TRACE(b);
        gps_nmea_type rec{};
        // The valid sentence first sets st to 1, so the 0 below shows that the bad one cleared it.
        // On a fresh record the 0 would prove nothing.
        decode(&rec, sentence(RMC));
        decode(&rec, sentence(b));
        EXPECT_EQ(0, rec.rmc.st);
    }
    // Fix quality 0 and 6 both fail, and so do 13 satellites in use. Altitude is tried on both
    // sides, with -1000.5 too low and 10000.5 too high.
    const char *gga_bad[] = {
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,0,08,1.01,38.5,M,-3.2,M,,",    // no fix
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,6,08,1.01,38.5,M,-3.2,M,,",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,13,1.01,38.5,M,-3.2,M,,",    // 13 used
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,-1,38.5,M,-3.2,M,,",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,-1000.5,M,-3.2,M,,",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,10000.5,M,-3.2,M,,",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,38.5,M,-10001,M,,",
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,08,1.01,38.5,M",             // cut short
        "GPGGA,083559.00,3150.7833,N,11711.9196,E,1,8x,1.01,38.5,M,-3.2,M,,",
    };
    for (const char *b : gga_bad) {
        SCOPED_TRACE(b);
        gps_nmea_type rec{};
        decode(&rec, sentence(GGA));
        decode(&rec, sentence(b));
        EXPECT_EQ(0, rec.gga.st);
    }
    // Fields are taken by position. In the row that is one id short, 2.5 falls into the twelfth id
    // field, 1.3 and 2.1 move up by one, and the last value is missing.
    const char *gsa_bad[] = {
        "GPGSA,A,1,04,05,,09,12,,,24,,,,,2.5,1.3,2.1",   // no fix
        "GPGSA,A,3,33,05,,09,12,,,24,,,,,2.5,1.3,2.1",   // id above 32
        "GPGSA,A,3,04,05,,09,12,,,24,,,,,-2.5,1.3,2.1",
        "GPGSA,A,3,04,05,,09,12,,,24,,,,2.5,1.3,2.1",    // one id field short
        "GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3",
    };
    for (const char *b : gsa_bad) {
        SCOPED_TRACE(b);
        gps_nmea_type rec{};
        decode(&rec, sentence(GSA));
        decode(&rec, sentence(b));
        EXPECT_EQ(0, rec.gsa.st);
    }
    // A course of 360.0 is refused, as in RMC: the range ends just below it. The last row stops
    // after 18.5, so the speed is not accepted without its unit field.
    const char *vtg_bad[] = {
        "GPVTG,360.0,T,40.0,M,10.0,N,18.5,K,A",
        "GPVTG,45.5,T,-1,M,10.0,N,18.5,K,A",
        "GPVTG,45.5,T,40.0,M,-10.0,N,18.5,K,A",
        "GPVTG,45.5,T,40.0,M,10.0,N,-18.5,K,A",
        "GPVTG,45.5,T,40.0,M,10.0,N,18.5",
    };
    for (const char *b : vtg_bad) {
        SCOPED_TRACE(b);
        gps_nmea_type rec{};
        decode(&rec, sentence(VTG));
        decode(&rec, sentence(b));
        EXPECT_EQ(0, rec.vtg.st);
    }
}

TEST_F(Nmea, ExtraFieldsAreIgnored)
{
    gps_nmea_type rec{};
    // The fields needed are read from the front, so text after the last of them has no effect on
    // validity.
    EXPECT_EQ(1, decode(&rec, sentence(std::string(RMC) + ",V,extra,,fields")));
    EXPECT_EQ(1, decode(&rec, sentence(std::string(GSA) + ",1")));
}

// A set of GSV sentences: the satellites of a complete set only.
TEST_F(Nmea, GsvSetsAreTakenWhole)
{
    // Three sentences with 4 + 4 + 2 satellites make up the set of 10.
    gps_nmea_type rec{};
    decode(&rec, sentence("GPGSV,3,1,10,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45"));
    decode(&rec, sentence("GPGSV,3,2,10,05,50,100,30,06,60,200,,07,10,300,20,08,11,120,21"));
    // After two of three sentences the record still shows nothing, although both already give 10
    // as the total. Readers therefore do not see a half-filled set.
    EXPECT_EQ(0, rec.gsv.st);
    EXPECT_EQ(0, rec.gsv.view_sat_num);
    decode(&rec, sentence("GPGSV,3,3,10,09,12,010,22,10,13,020"));
    ASSERT_EQ(1, rec.gsv.st);
    EXPECT_EQ(3, rec.gsv.bag_num);
    EXPECT_EQ(10, rec.gsv.view_sat_num);
    EXPECT_EQ(1, rec.gsv.sats[0].id);
    EXPECT_EQ(46, rec.gsv.sats[0].snr);
    EXPECT_EQ(40, rec.gsv.sats[0].elevation);
    EXPECT_EQ(83, rec.gsv.sats[0].azimuth);
    // Index 5 is the second satellite of the second sentence: "06,60,200," followed by an empty
    // field.
    EXPECT_EQ(0, rec.gsv.sats[5].snr);   // empty SNR
    EXPECT_EQ(10, rec.gsv.sats[9].id);
    EXPECT_EQ(20, rec.gsv.sats[9].azimuth);
    EXPECT_EQ(0, rec.gsv.sats[9].snr);   // '*' after the azimuth
    // The first place after the ten satellites stays zero.
    EXPECT_EQ(0, rec.gsv.sats[10].id);

    // Sets that are never accepted: the previous one stays.
    gps_gsv_type before = rec.gsv;
    // The first set arrives complete and in order, so it is refused for its size. The others are
    // single sentences with one bad field each: the sentence number, the total, an elevation or an
    // id.
    const std::vector<std::vector<std::string>> bad = {
        {"GPGSV,4,1,14,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45",
         "GPGSV,4,2,14,05,50,100,30,06,60,200,,07,10,300,20,08,11,120,21",
         "GPGSV,4,3,14,09,12,010,22,10,13,020,11,11,14,030,12,12,15,040,13",
         "GPGSV,4,4,14,13,16,050,14,14,17,060,15"},           // 14 in view
        {"GPGSV,1,0,04,01,40,083,46,02,17,308,41,03,07,344,39,04,22,228,45"},   // number 0
        {"GPGSV,1,2,04,01,40,083,46"},                          // number above the total
        {"GPGSV,1,1,04,01,91,083,46,02,17,308,41"},             // elevation above 90
        {"GPGSV,1,1,04,x1,40,083,46"},                          // junk id
        {"GPGSV,10,1,04,01,40,083,46"},                         // two-digit total
    };
    // One record goes through all the sets, so what a refused set leaves behind must not help a
    // later one to be accepted.
    for (const auto &set : bad) {
        SCOPED_TRACE(set[0]);
        for (const std::string &s : set)
            decode(&rec, sentence(s));
        EXPECT_EQ(0, memcmp(&before, &rec.gsv, sizeof before));
    }
}

// The splitter: what reaches the decoder and what is left in the buffer.
TEST_F(Nmea, SplitterTakesCheckedSentencesOnly)
{
    std::string good = sentence(RMC);
    // The sentence without its tail, so that rows can add a broken one.
    std::string body = std::string("$") + RMC;
    struct row {
        const char *what;
        std::string bytes;
        int decoded;
        int rmc_st;
    };
    const std::string lower = sentence(RMC, true);
    std::string wrong = good;
    // Counting from the end, "\n" is 1, "\r" is 2 and the last check digit is 3. Swapping in '0',
    // or '1' if it was '0', is sure to change it.
    wrong[wrong.size() - 3] = wrong[wrong.size() - 3] == '0' ? '1' : '0';
    std::string star_early = body;
    // Index 10 falls inside the time, giving "083*559.00". The sum covers this '*' too, so the
    // splitter passes the sentence on and the time check then fails: decoded 1, st 0.
    star_early.insert(10, "*");
    // Strings with a NUL are given their length, as a plain literal would end there: 10 + 1 + 7 =
    // 18 bytes in the "NUL bytes" row. That literal is split after "\0" because "\059" would be
    // read as the octal escape "\05" and a '9'.
    const row rows[] = {
        {"good", good, 1, 1},
        {"lower-case check digits", lower, 1, 1},
        {"wrong check digits", wrong, 0, 0},
        {"no '*'", body + "\r\n", 0, 0},
        {"'*' misplaced", body + "*4\r\n", 0, 0},
        {"'*' inside, own sum", sentence(star_early.substr(1)), 1, 0},
        {"no check digits", body + "*\r\n", 0, 0},
        {"non-hex check digits", body + "*G1\r\n", 0, 0},
        {"shorter than its type", sentence("GPRM"), 1, 0},
        {"only a '$'", "$\r\n", 0, 0},
        {"$$$$", "$$$$\r\n$$$$$$$$$$\r\n", 0, 0},
        {"NUL bytes", sentence(std::string("GPRMC,0835\0" "59.00,A", 18)), 1, 0},
        {"high bytes", sentence("GPRMC,\xff\xfe\x80,A,3150.7833,N"), 1, 0},
        {"UBX between sentences",
         good + std::string("\xB5\x62\x05\x01\x02\x00\x06\x08\x16\x3F", 10) + sentence(GGA), 2, 1},
        {"noise before", "\x13\x80garbage" + good, 1, 1},
    };
    for (const row &c : rows) {
        SCOPED_TRACE(c.what);
        // A new buffer for each row, so that leftover bytes cannot complete or spoil the next one.
        Stream s;
        EXPECT_EQ(c.decoded, s.feed(c.bytes));
        EXPECT_EQ(c.rmc_st, s.rec.rmc.st);
        // Refused bytes have to leave the buffer as well; kept, they would pile up before the next
        // sentence.
        EXPECT_EQ(0, octstr_len(s.buf));
    }
}

TEST_F(Nmea, PartialSentenceWaitsForTheRest)
{
    Stream s;
    std::string good = sentence(RMC);
    // The first 30 bytes end with the "N" after the latitude. There is no carriage return yet, so
    // they are kept and not judged.
    EXPECT_EQ(0, s.feed(good.substr(0, 30)));
    EXPECT_EQ(30, octstr_len(s.buf));
    EXPECT_EQ(1, s.feed(good.substr(30)));
    EXPECT_EQ(1, s.rec.rmc.st);
    EXPECT_EQ(0, octstr_len(s.buf));
}

TEST_F(Nmea, UnclosedDollarIsDroppedAtTheBound)
{
    // A '$' that never meets a carriage return: once 128 bytes follow it,
    // the good sentences after it are decoded.
    Stream s;
    std::string noise = "$" + std::string(60, 'x');
    EXPECT_EQ(0, s.feed(noise));
    EXPECT_EQ(61, octstr_len(s.buf));   // may still be a sentence
    // The '$' is now followed by 60 + 70 = 130 bytes without a carriage return, past the bound of
    // 128. It is given up, and the search goes on to the two good sentences.
    EXPECT_EQ(2, s.feed(std::string(70, 'y') + sentence(RMC) + sentence(GGA)));
    EXPECT_EQ(1, s.rec.rmc.st);
    EXPECT_EQ(1, s.rec.gga.st);
    EXPECT_EQ(0, octstr_len(s.buf));

    // A good sentence inside the window of an unclosed '$' goes with it.
    Stream t;
    // The carriage return of the good sentence comes within 128 bytes of the first '$', so
    // everything from there on is one candidate. The extra "abc$" changes the sum by 0x44, the
    // check fails, and the inner sentence is dropped with it.
    EXPECT_EQ(0, t.feed("$abc" + sentence(RMC)));
}

TEST_F(Nmea, BufferStaysBoundedUnderAFlood)
{
    Stream s;
    std::string chunk(100, 'z');
    // A '$' in every 100 bytes and no carriage return: each chunk looks like the start of a
    // sentence that does not end.
    chunk[0] = '$';
    auto flood = [&]() {
        for (int i = 0; i < 2000; i++) {
            // Appended without a tick: the buffer drops its oldest bytes.
            gps_buf_append(s.buf, chunk.data(), static_cast<long>(chunk.size()));
            // In a lambda a failed ASSERT leaves just the lambda; the test itself goes on.
            ASSERT_LE(octstr_len(s.buf), GPS_BUF_MAX);
        }
        EXPECT_EQ(GPS_BUF_MAX, octstr_len(s.buf));
        // The same input with a pass after each append: unclosed starts are now dropped as they
        // pass the bound, so little stays behind.
        for (int i = 0; i < 2000; i++)
            s.feed(chunk);
        EXPECT_LT(octstr_len(s.buf), 2 * GPS_SENTENCE_BOUND);
    };
    flood();
    // Taken after the first flood, when the buffer has already grown as far as this input makes
    // it. The second flood must then add no memory.
    uint32_t before = sysbuf_mem_total();
    flood();
    EXPECT_EQ(before, sysbuf_mem_total());
    // The stream recovers at once.
    EXPECT_EQ(1, s.feed(std::string(200, 'q') + sentence(RMC)));
    // One oversized receive keeps its newest bytes.
    std::string big(10000, 'w');
    // The sentence comes last, after 10000 bytes of filler, so it survives only if the cut is made
    // at the front.
    big += sentence(RMC);
    Stream u;
    gps_buf_append(u.buf, big.data(), static_cast<long>(big.size()));
    EXPECT_EQ(GPS_BUF_MAX, octstr_len(u.buf));
    EXPECT_EQ(1, gps_buf_process(u.buf, &u.rec));
}

}  // namespace
