// The CAN socket layer against the guest kernel's own CAN stack on the box's
// vcan interfaces, with a python-can peer on the other side. Skipped outside
// the test box.
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <cstring>
#include <gtest/gtest.h>
#include <linux/can/error.h>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "../base/utils_box.h"
#include "../support/log_capture.h"
#include "base/octstr.h"
#include "can_box_peer.h"
#include "vehicle/can/can.h"
#include "vehicle/can/ip_cmd.h"

using canbox::CAN0;
using canbox::CAN1;
using canbox::hex;
using canbox::readable;

namespace {

// Closes the descriptor when the scope ends, also when a failed ASSERT leaves the test early. A -1
// from a failed open is skipped. It is the descriptor's only owner: a copy would close the same
// number twice.
struct fd_guard {
    int fd;
    explicit fd_guard(int f) : fd(f) {}
    ~fd_guard()
    {
        if (fd >= 0)
            close(fd);
    }
};

// Gives a test a running python-can peer and an empty log. The test opens the box's sockets itself
// and the peer's objects through open(), which keeps their handles so that TearDown can close them
// whatever the outcome.
class CanBox : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        logcap::clear();
        ASSERT_TRUE(canbox::the_peer().ready()) << "the python-can peer did not start";
    }
    void TearDown() override
    {
        for (int h : handles_)
            peer().call("close h=" + std::to_string(h));
    }

    canbox::peer &peer() { return canbox::the_peer(); }

    // Opens a peer object; its handle.
    int open(const std::string &request)
    {
        canbox::answer a = peer().call(request);
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a refusal the handle is still returned, and the test goes on with a
        // recorded failure.
        EXPECT_TRUE(a.ok()) << request << " -> " << a.line;
        int h = static_cast<int>(a.num("h"));
        handles_.push_back(h);
        return h;
    }

    // The ASSERT here ends only this helper; the calling test carries on and usually fails at its
    // next wait.
    void peer_send(int h, const std::string &args)
    {
        canbox::answer a = peer().call("raw_send h=" + std::to_string(h) + " " + args);
        ASSERT_TRUE(a.ok()) << args << " -> " << a.line;
    }

    std::vector<int> handles_;
};

// ------------------------------------------------------------- raw frames

TEST_F(CanBox, FreshRawSocketReceivesNothingUntilAFilter)
{
    fd_guard s(can_raw_open(CAN0));
    ASSERT_GE(s.fd, 0);
    // The peer sends through its own socket on the same interface, so silence on s comes from the
    // filter and not from a missing sender.
    int tx = open("raw_open if=can0");
    peer_send(tx, "id=0x123 data=0102");
    EXPECT_FALSE(readable(s.fd, 300)) << "a fresh socket must not receive";

    struct can_filter only = {0x123, CAN_SFF_MASK};
    ASSERT_EQ(0, can_set_filter(s.fd, 1, &only));
    // The unwanted 0x124 goes first: if the filter let it through, it would be the first frame
    // read and the id check below would fail.
    peer_send(tx, "id=0x124 data=01");
    peer_send(tx, "id=0x123 data=0a0b0c");
    ASSERT_TRUE(readable(s.fd, 5000));
    struct can_frame f;
    // A classic struct can_frame is 16 bytes whatever its data length, so a 3-byte frame also
    // reads as 16.
    ASSERT_EQ(16, can_recv(s.fd, &f));
    EXPECT_EQ(0x123u, f.can_id);
    EXPECT_EQ(3, f.can_dlc);
    EXPECT_EQ("0a0b0c", hex(f.data, f.can_dlc));
    EXPECT_FALSE(readable(s.fd, 200)) << "0x124 is not in the filter";

    ASSERT_EQ(0, can_set_recv_all(s.fd));
    peer_send(tx, "id=0x1ABCDEF0 ext=1 data=ff");
    ASSERT_TRUE(readable(s.fd, 5000));
    ASSERT_EQ(16, can_recv(s.fd, &f));
    // An extended identifier is reported with the flag bit set on top of its 29 bits.
    EXPECT_EQ(0x1ABCDEF0u | CAN_EFF_FLAG, f.can_id);
}

TEST_F(CanBox, FilterCountLimitsLeaveTheFiltersAsTheyWere)
{
    fd_guard s(can_raw_open(CAN0));
    ASSERT_GE(s.fd, 0);
    struct can_filter only = {0x100, CAN_SFF_MASK};
    // A known working filter is set first, so that a refused call which still changed something
    // would show in the traffic below.
    ASSERT_EQ(0, can_set_filter(s.fd, 1, &only));

    // One filter more than the limit, each for 0x200, an id that the working filter does not pass.
    std::vector<can_filter> many(CAN_MAX_FILTERS + 1, can_filter{0x200, CAN_SFF_MASK});
    struct {
        const char *what;
        int sock;
        int n;
        const can_filter *filters;
    } refused[] = {
        {"257 filters", s.fd, CAN_MAX_FILTERS + 1, many.data()},
        {"filters with count 0", s.fd, 0, many.data()},
        {"no filters with a count", s.fd, 3, nullptr},
        {"negative count", s.fd, -1, many.data()},
        {"negative socket", -1, 1, many.data()},
    };
    for (const auto &c : refused)
        EXPECT_EQ(-1, can_set_filter(c.sock, c.n, c.filters)) << c.what;
    EXPECT_EQ("", logcap::text()) << "refusals log nothing";

    int tx = open("raw_open if=can0");
    // 0x200 is sent before 0x100: had one of the refused calls installed its 0x200 filter, that
    // frame would be read first.
    peer_send(tx, "id=0x200 data=02");
    peer_send(tx, "id=0x100 data=01");
    ASSERT_TRUE(readable(s.fd, 5000));
    struct can_frame f;
    ASSERT_EQ(16, can_recv(s.fd, &f));
    EXPECT_EQ(0x100u, f.can_id) << "the filter for 0x100 must still be the only one";

    // 256 is the most, and it is taken.
    many.resize(CAN_MAX_FILTERS);
    EXPECT_EQ(0, can_set_filter(s.fd, CAN_MAX_FILTERS, many.data()));
    // Now the order is turned round. A new set replaces the old one rather than adding to it, so
    // 0x100 must be dropped and 0x200 be the first frame read.
    peer_send(tx, "id=0x100 data=01");
    peer_send(tx, "id=0x200 data=02");
    ASSERT_TRUE(readable(s.fd, 5000));
    ASSERT_EQ(16, can_recv(s.fd, &f));
    EXPECT_EQ(0x200u, f.can_id);

    // No filters at all: the empty filter again.
    EXPECT_EQ(0, can_set_filter(s.fd, 0, nullptr));
    // With the empty filter already in place nothing new can be queued, so this loop removes what
    // came before and the silence check below sees only the new frame.
    while (readable(s.fd, 100))
        can_recv(s.fd, &f);
    peer_send(tx, "id=0x200 data=02");
    EXPECT_FALSE(readable(s.fd, 300));
}

TEST_F(CanBox, ErrorFramesOnlyAfterTheirClassIsInTheMask)
{
    fd_guard s(can_raw_open(CAN0));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, can_set_recv_all(s.fd));
    int tx = open("raw_open if=can0");

    // Without a mask no error frame arrives, whatever its class.
    peer_send(tx, "err=1 id=0x40 data=0000000000000000");
    EXPECT_FALSE(readable(s.fd, 300));

    // Nine different class bits of the error frame identifier; the counts at the end of the test
    // rest on this number.
    const uint32_t classes[] = {CAN_ERR_TX_TIMEOUT, CAN_ERR_LOSTARB, CAN_ERR_CRTL,
                                CAN_ERR_PROT,       CAN_ERR_TRX,     CAN_ERR_ACK,
                                CAN_ERR_BUSOFF,     CAN_ERR_BUSERROR, CAN_ERR_RESTARTED};
    for (uint32_t cls : classes) {
        SCOPED_TRACE(cls);
        // The mask takes one class at a time and replaces the previous one, so the class of the
        // last round must be silent again.
        ASSERT_EQ(0, can_set_err_filter(s.fd, cls));
        // One frame of every other class first, then this one.
        for (uint32_t other : classes) {
            if (other != cls)
                peer_send(tx, "err=1 id=" + std::to_string(other) + " data=0010000000000000");
        }
        peer_send(tx, "err=1 id=" + std::to_string(cls) + " data=0010000000000000");
        // Eight frames of other classes were sent before this one. The first frame read must still
        // be of the class in the mask, which shows that the others were dropped and not merely
        // delayed.
        ASSERT_TRUE(readable(s.fd, 5000));
        struct can_frame f;
        ASSERT_EQ(16, can_recv(s.fd, &f));
        // An error frame carries the error flag and its class in the identifier. The peer's
        // request names only the class, with err=1 standing for the flag.
        EXPECT_EQ(CAN_ERR_FLAG | cls, f.can_id);
        EXPECT_EQ(8, f.can_dlc);
        // The sent data 00 10 00... has 0x10 in its second byte, so the error details come through
        // unchanged too.
        EXPECT_EQ(0x10, f.data[1]);
        EXPECT_FALSE(readable(s.fd, 100)) << "only the class in the mask";
    }

    // The whole mask: every class, and ordinary frames still arrive between them.
    ASSERT_EQ(0, can_set_err_filter(s.fd, CAN_ERR_MASK));
    for (uint32_t cls : classes) {
        peer_send(tx, "err=1 id=" + std::to_string(cls) + " data=0004000000000000");
        peer_send(tx, "id=0x55 data=55");
    }
    int errors = 0, frames = 0;
    struct can_frame f;
    // Reads until nothing has come for 500 ms, sorting the frames by the error flag alone.
    while (readable(s.fd, 500) && can_recv(s.fd, &f) == 16)
        (f.can_id & CAN_ERR_FLAG) ? errors++ : frames++;
    // The loop above sent one error frame and one ordinary frame for each of the nine classes, so
    // both counts must be 9.
    EXPECT_EQ(9, errors);
    EXPECT_EQ(9, frames);
    EXPECT_EQ(-1, can_set_err_filter(-1, CAN_ERR_MASK));
    EXPECT_TRUE(logcap::has("socket invalid!"));
}

TEST_F(CanBox, FramesOfEveryLengthAndKindBothWays)
{
    fd_guard s(can_raw_open(CAN1));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, can_set_recv_all(s.fd));
    int p = open("raw_open if=can1");
    // Length 3 is sent with id 0x730 and length 8 with 0x780, all within the 11-bit range of a
    // standard frame. Length 0 covers a frame with no data.
    for (int dlc = 0; dlc <= 8; dlc++) {
        SCOPED_TRACE(dlc);
        // The pattern is a temporary string. Its pointer stays valid until hex() has returned,
        // because both calls are in one full expression.
        std::string data = hex(canbox::pattern(static_cast<size_t>(dlc), 0x31).data(),
                               static_cast<size_t>(dlc));
        // peer to box
        peer_send(p, "id=0x7" + std::to_string(dlc) + "0 data=" + data);
        ASSERT_TRUE(readable(s.fd, 5000));
        struct can_frame f;
        ASSERT_EQ(16, can_recv(s.fd, &f));
        EXPECT_EQ(dlc, f.can_dlc);
        EXPECT_EQ(data, hex(f.data, f.can_dlc));
        // box to peer, standard and extended
        struct can_frame out;
        // Clears the padding and unused data bytes, so a short frame does not carry leftovers of
        // the stack.
        memset(&out, 0, sizeof(out));
        out.can_id = 0x18FECA00u | CAN_EFF_FLAG;
        out.can_dlc = static_cast<uint8_t>(dlc);
        // The answer repeats the bytes just received, so one data string serves as the expected
        // value in both directions.
        memcpy(out.data, f.data, static_cast<size_t>(dlc));
        ASSERT_EQ(0, can_send(s.fd, &out));
        canbox::answer a = peer().call("raw_recv h=" + std::to_string(p));
        ASSERT_TRUE(a.ok()) << a.line;
        // The peer reports the bare 29-bit identifier and the extended flag apart, while the box's
        // frame holds both in can_id.
        EXPECT_EQ(0x18FECA00, a.num("id"));
        EXPECT_EQ("1", a["ext"]);
        EXPECT_EQ(dlc, a.num("dlc"));
        EXPECT_EQ(data, a["data"]);
    }
    // A remote request keeps its flag and length.
    peer_send(p, "id=0x321 rtr=1 dlc=4");
    ASSERT_TRUE(readable(s.fd, 5000));
    struct can_frame f;
    ASSERT_EQ(16, can_recv(s.fd, &f));
    // A remote request has a length but no data: 4 is the number of bytes asked for.
    EXPECT_EQ(0x321u | CAN_RTR_FLAG, f.can_id);
    EXPECT_EQ(4, f.can_dlc);

    // Refusals: no frame, no socket.
    EXPECT_EQ(-1, can_send(s.fd, nullptr));
    EXPECT_EQ(-1, can_send(-1, &f));
    EXPECT_EQ(-1, can_recv(s.fd, nullptr));
    // A frame the kernel refuses (length 9) is a failure with its reason.
    struct can_frame bad;
    memset(&bad, 0, sizeof(bad));
    bad.can_id = 0x100;
    // A classic CAN frame holds at most 8 data bytes. The socket is otherwise in order, so the
    // length is what makes the write fail.
    bad.can_dlc = 9;
    logcap::clear();
    EXPECT_EQ(-1, can_send(s.fd, &bad));
    EXPECT_TRUE(logcap::has("write err: ")) << logcap::text();
}

TEST_F(CanBox, TimeStampsOnRawSockets)
{
    fd_guard s(can_raw_open(CAN0));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, can_set_recv_all(s.fd));
    int tx = open("raw_open if=can0");
    // Values that no real receive time would have, so that any write to them is noticed.
    struct timeval tv = {1, 2};

    // Off: the caller's value stays.
    peer_send(tx, "id=0x10 data=01");
    ASSERT_TRUE(readable(s.fd, 5000));
    struct can_frame f;
    ASSERT_EQ(16, can_recv_with_time(s.fd, &f, sizeof(f), nullptr, nullptr, &tv));
    EXPECT_EQ(1, tv.tv_sec);
    EXPECT_EQ(2, tv.tv_usec);

    ASSERT_EQ(0, can_set_time_stamp(s.fd, 1));
    struct timeval before;
    gettimeofday(&before, nullptr);
    peer_send(tx, "id=0x11 data=02");
    ASSERT_TRUE(readable(s.fd, 5000));
    // The same call as before the switch; only the socket option differs, so the changed time
    // comes from it.
    ASSERT_EQ(16, can_recv_with_time(s.fd, &f, sizeof(f), nullptr, nullptr, &tv));
    EXPECT_EQ(0x11u, f.can_id);
    // The stamp and gettimeofday() read the same wall clock. Whole seconds are compared, with 30
    // seconds of room above for a slow box.
    EXPECT_GE(tv.tv_sec, before.tv_sec);
    EXPECT_LE(tv.tv_sec, before.tv_sec + 30);
    EXPECT_EQ(-1, can_set_time_stamp(-1, 1));
    EXPECT_TRUE(logcap::has("setsockopt time stamp, err: "));
}

TEST_F(CanBox, AFloodedSocketLosesOnlyWhatItsOwnQueueCannotHold)
{
    // Two sockets on two interfaces: one is left unread to overflow, the other must not notice.
    fd_guard flooded(can_raw_open(CAN0));
    fd_guard quiet(can_raw_open(CAN1));
    ASSERT_GE(flooded.fd, 0);
    ASSERT_GE(quiet.fd, 0);
    ASSERT_EQ(0, can_set_recv_all(flooded.fd));
    ASSERT_EQ(0, can_set_recv_all(quiet.fd));
    int p0 = open("raw_open if=can0");
    int p1 = open("raw_open if=can1");

    // The flooded socket is not read while 20000 frames arrive.
    canbox::answer a = peer().call("raw_flood h=" + std::to_string(p0) + " id=0x66 count=20000",
                                   300000);
    ASSERT_TRUE(a.ok()) << a.line;
    // The other interface's socket gets every frame sent to it meanwhile.
    for (int i = 0; i < 50; i++)
        peer_send(p1, "id=0x77 data=" + hex(&i, 1));
    for (int i = 0; i < 50; i++) {
        ASSERT_TRUE(readable(quiet.fd, 5000)) << i;
        struct can_frame f;
        ASSERT_EQ(16, can_recv(quiet.fd, &f));
        // The peer was given the first byte of i, which on a little-endian machine is its value
        // for 0 to 49. Comparing with the loop counter therefore finds a lost frame as well as a
        // swapped one.
        EXPECT_EQ(i, f.data[0]);
    }
    // What the flooded socket kept comes in order, and it goes on working.
    int n = 0;
    // Starts below 0 so that a first frame with sequence number 0 passes.
    long last = -1;
    struct can_frame f;
    while (readable(flooded.fd, 200) && can_recv(flooded.fd, &f) == 16) {
        // The flood numbers its frames in the first four data bytes, highest byte first: 00 00 01
        // 02 is 258.
        long seq = (long(f.data[0]) << 24) | (f.data[1] << 16) | (f.data[2] << 8) | f.data[3];
        // Strictly greater allows gaps where frames were dropped, but no repeats and no frame out
        // of order.
        EXPECT_GT(seq, last);
        last = seq;
        n++;
    }
    // How many frames survive depends on the size of the receive queue, so no exact number is
    // expected.
    EXPECT_GT(n, 0);
    // The queue has been emptied, so a new frame must fit again. Overflow must not leave the
    // socket deaf.
    peer_send(p0, "id=0x67 data=67");
    ASSERT_TRUE(readable(flooded.fd, 5000));
    ASSERT_EQ(16, can_recv(flooded.fd, &f));
    EXPECT_EQ(0x67u, f.can_id);
}

TEST_F(CanBox, InterfaceDownGivesNetDownThenUpReceivesAgain)
{
    fd_guard s(can_raw_open(CAN0));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, can_set_recv_all(s.fd));
    ASSERT_EQ(0, can_dev_set_down("can0"));
    // Taking the link down leaves an error pending on the bound socket, and that makes it readable
    // although no frame is there.
    ASSERT_TRUE(readable(s.fd, 5000));
    struct can_frame f;
    // Cleared so that ENETDOWN can only come from the receive below and not from an earlier call.
    errno = 0;
    EXPECT_EQ(-1, can_recv(s.fd, &f));
    EXPECT_EQ(ENETDOWN, errno);
    struct can_frame out;
    memset(&out, 0, sizeof(out));
    out.can_id = 0x42;
    out.can_dlc = 1;
    logcap::clear();
    EXPECT_EQ(-1, can_send(s.fd, &out)) << "no sending on a link that is down";
    EXPECT_TRUE(logcap::has("write err: ")) << logcap::text();

    // The box's socket is not opened again: it must receive with the binding and filter it had
    // before.
    ASSERT_EQ(0, can_dev_up("can0", 250000, 0));
    // The peer's socket is opened only now, so it has no pending error from the time the link was
    // down.
    int tx = open("raw_open if=can0");
    peer_send(tx, "id=0x43 data=43");
    ASSERT_TRUE(readable(s.fd, 5000));
    ASSERT_EQ(16, can_recv(s.fd, &f));
    EXPECT_EQ(0x43u, f.can_id);
}

// ------------------------------------------------------------------ J1939

struct j1939_filter match_all()
{
    struct j1939_filter f;
    // A zero mask compares no bits, so with name, PGN and address masks all zero any message
    // matches.
    memset(&f, 0, sizeof(f));
    return f;
}

TEST_F(CanBox, J1939ReceivesNothingUntilItsFilterThenSourcePgnDestinationPriority)
{
    // Bound to address 0x20 with no PGN of its own, so messages to that address can arrive
    // whatever their PGN.
    struct j1939_hdr src = {0, J1939_PGN_NONE, 0x20};
    fd_guard s(j1939_open(CAN1, &src, nullptr, 1));
    ASSERT_GE(s.fd, 0);
    ASSERT_EQ(0, j1939_set_time_stamp(s.fd, 1));
    int p = open("j1939_open if=can1 addr=0x80");

    ASSERT_TRUE(peer().call("j1939_send h=" + std::to_string(p) +
                            " pgn=0xef00 addr=0x20 prio=3 data=0102030405").ok());
    EXPECT_FALSE(readable(s.fd, 500)) << "a fresh J1939 socket must not receive";

    // The message sent before this point was dropped on arrival and does not appear now; the first
    // one read is the first of the table.
    struct j1939_filter all = match_all();
    ASSERT_EQ(0, j1939_set_filter(s.fd, &all, 1));
    struct {
        const char *what;
        std::string data;
        const char *pgn;
        const char *dst;
        int prio;
    } cases[] = {
        {"single frame to us", canbox::pattern(5), "0xef00", "0x20", 3},
        {"transport protocol to us", canbox::pattern(100, 9), "0xef00", "0x20", 7},
        {"broadcast", canbox::pattern(8, 3), "0xfeca", "0xff", 6},
        {"broadcast announce", canbox::pattern(40, 5), "0xfeca", "0xff", 6},
        {"largest", canbox::pattern(J1939_MAX_DATA, 1), "0xef00", "0x20", 6},
    };
    struct j1939 *msg = new struct j1939;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        canbox::answer a = peer().call("j1939_send h=" + std::to_string(p) + " pgn=" + c.pgn +
                                       " addr=" + c.dst + " prio=" + std::to_string(c.prio) +
                                       " data=" + hex(c.data.data(), c.data.size()));
        ASSERT_TRUE(a.ok()) << a.line;
        // The longer messages are split into packets of 7 bytes, 15 of them for 100 bytes, and
        // paced by the transport protocol, hence a longer wait than for a single frame.
        ASSERT_TRUE(readable(s.fd, 10000));
        // Filled with a pattern before the receive, so that a field left unwritten cannot pass
        // with the value of the previous message.
        memset(msg, 0x5A, sizeof(*msg));
        struct timeval tv = {0, 0};
        int n = j1939_recv_with_time(s.fd, CAN1, &tv, msg);
        ASSERT_EQ(static_cast<int>(c.data.size()), n);
        EXPECT_EQ(n, msg->len);
        EXPECT_EQ(hex(c.data.data(), c.data.size()), hex(msg->data, static_cast<size_t>(n)));
        EXPECT_EQ(0x80, msg->src_addr);
        // Base 0 lets strtoul read the 0x prefix, so the text sent to the peer is also the
        // expected number.
        EXPECT_EQ(strtoul(c.pgn, nullptr, 0), msg->src_pgn);
        EXPECT_EQ(strtoul(c.dst, nullptr, 0), msg->dst_addr);
        EXPECT_EQ(c.prio, msg->src_prio);
        EXPECT_NE(0, tv.tv_sec) << "receive time";
    }
    delete msg;

    // Refusals.
    EXPECT_EQ(-1, j1939_set_filter(-1, &all, 1));
    EXPECT_EQ(-1, j1939_set_filter(s.fd, nullptr, 1));
    EXPECT_EQ(-1, j1939_set_filter(s.fd, &all, 0));
    struct timeval tv;
    EXPECT_EQ(-1, j1939_recv_with_time(s.fd, CAN1, &tv, nullptr));
}

TEST_F(CanBox, J1939FiltersSelectByPgnAndAddress)
{
    struct j1939_hdr src = {0, J1939_PGN_NONE, 0x21};
    // Opened with 0 as the last argument, which makes the final receive of this test return
    // instead of waiting.
    fd_guard s(j1939_open(CAN1, &src, nullptr, 0));
    ASSERT_GE(s.fd, 0);
    int p = open("j1939_open if=can1 addr=0x81");
    int q = open("j1939_open if=can1 addr=0x82");
    struct j1939_filter f[2];
    // Fields left at zero have a zero mask and are ignored: the first filter looks only at the
    // PGN, the second only at the source address.
    memset(f, 0, sizeof(f));
    f[0].pgn = 0xFECA;  // DM1 from anyone
    // All 18 bits of the PGN are compared, so 0xFECB does not pass as 0xFECA.
    f[0].pgn_mask = 0x3FFFF;
    f[1].addr = 0x82;  // anything from 0x82
    f[1].addr_mask = 0xFF;
    ASSERT_EQ(0, j1939_set_filter(s.fd, f, 2));
    struct {
        int from;
        const char *pgn;
        bool pass;
    } cases[] = {{p, "0xfeca", true}, {p, "0xfecb", false}, {q, "0xfecb", true}};
    struct j1939 *msg = new struct j1939;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.pgn);
        ASSERT_TRUE(peer().call("j1939_send h=" + std::to_string(c.from) + " pgn=" + c.pgn +
                                " addr=0xff data=0011223344556677").ok());
        if (!c.pass) {
            EXPECT_FALSE(readable(s.fd, 300));
            continue;
        }
        ASSERT_TRUE(readable(s.fd, 5000));
        struct timeval tv;
        ASSERT_EQ(8, j1939_recv_with_time(s.fd, CAN1, &tv, msg));
        EXPECT_EQ(strtoul(c.pgn, nullptr, 0), msg->src_pgn);
    }
    // Non-blocking: nothing there is EAGAIN, logged.
    struct timeval tv;
    EXPECT_EQ(-1, j1939_recv_with_time(s.fd, CAN1, &tv, msg));
    EXPECT_EQ(EAGAIN, errno);
    EXPECT_TRUE(logcap::has("j1939 recv msg error, errno "));
    delete msg;
}

TEST_F(CanBox, J1939PrioritiesZeroToEight)
{
    struct j1939_hdr src = {0, J1939_PGN_NONE, 0x30};
    // The destination given at open connects the socket, so plain write() calls below need no
    // address.
    struct j1939_hdr dst = {0, 0xEF00, 0x40};
    fd_guard s(j1939_open(CAN1, &src, &dst, 1));
    ASSERT_GE(s.fd, 0);
    // A raw socket is used to watch because it shows the identifier exactly as it is on the bus,
    // with the priority in it.
    int cap = open("raw_open if=can1");
    for (int prio = 0; prio <= 7; prio++) {
        SCOPED_TRACE(prio);
        ASSERT_EQ(0, j1939_set_priority(s.fd, prio));
        ASSERT_EQ(3, write(s.fd, "abc", 3));
        canbox::answer a = peer().call("raw_recv h=" + std::to_string(cap));
        ASSERT_TRUE(a.ok()) << a.line;
        // The priority is the top 3 of the 29 identifier bits, 26 to 28.
        EXPECT_EQ(prio, (a.num("id") >> 26) & 7);
        // With the priority masked off, the rest reads as EF for the PGN, 40 for the destination
        // and 30 for the source.
        EXPECT_EQ(0xEF4030, a.num("id") & 0x3FFFFFF) << "PGN 0xEF00 to 0x40 from 0x30";
    }
    // 8 is passed on, and this kernel refuses it; 9 and -1 never reach it.
    logcap::clear();
    EXPECT_EQ(-1, j1939_set_priority(s.fd, 8));
    EXPECT_TRUE(logcap::has("set j1939 priority fail, err:")) << logcap::text();
    logcap::clear();
    EXPECT_EQ(-1, j1939_set_priority(s.fd, 9));
    EXPECT_EQ(-1, j1939_set_priority(s.fd, -1));
    EXPECT_FALSE(logcap::has("set j1939 priority fail")) << "refused before the kernel";
}

TEST_F(CanBox, J1939SingleFrameAndBroadcastAnnounceToAPeer)
{
    int p = open("j1939_open if=can1 addr=0x20");
    int cap = open("raw_open if=can1");
    // The peer's J1939 socket hears everything of the interface.
    struct {
        const char *what;
        size_t len;
        uint32_t bound_pgn;
        uint32_t dst_pgn;
        uint8_t dst;
        uint32_t sent_pgn;
    } cases[] = {
        {"8 bytes to the peer", 8, J1939_PGN_NONE, 0xEF00, 0x20, 0xEF00},
        // As the DM1 sender opens its socket: bound to the PGN it sends.
        {"8-byte DM1", 8, 0xFECA, 0, 0xFF, 0xFECA},
        {"10-byte DM1 announce", 10, 0xFECA, 0, 0xFF, 0xFECA},
        {"34-byte DM1 announce", 34, 0xFECA, 0, 0xFF, 0xFECA},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Bound PGN and destination PGN vary by row. In the DM1 rows the destination PGN is 0, so
        // the expected 0xFECA can only come from the binding.
        struct j1939_hdr src = {0, c.bound_pgn, 0x31};
        struct j1939_hdr dst = {0, c.dst_pgn, c.dst};
        fd_guard s(j1939_open(CAN1, &src, &dst, 0));
        ASSERT_GE(s.fd, 0);
        ASSERT_EQ(0, j1939_set_priority(s.fd, 6));
        std::string data = canbox::pattern(c.len, 0x40);
        ASSERT_EQ(static_cast<ssize_t>(c.len), write(s.fd, data.data(), c.len));
        canbox::answer a = peer().call("j1939_recv h=" + std::to_string(p) + " timeout=10");
        ASSERT_TRUE(a.ok()) << a.line;
        EXPECT_EQ(hex(data.data(), data.size()), a["data"]);
        EXPECT_EQ(0x31, a.num("src"));
        EXPECT_EQ(c.sent_pgn, a.num("pgn"));
        EXPECT_EQ(c.dst, a.num("dst"));
        EXPECT_EQ(6, a.num("prio"));
        // Collects the frames of this message, and also empties the capture so that the next row's
        // first frame is its own.
        canbox::answer frames = peer().call("raw_drain h=" + std::to_string(cap) + " timeout=1");
        ASSERT_TRUE(frames.ok());
        std::string first = frames["frames"].substr(0, frames["frames"].find(','));
        // A captured frame is written as id:length:data in hex, and the identifier is what stands
        // before the first colon.
        long id = strtol(first.substr(0, first.find(':')).c_str(), nullptr, 16);
        EXPECT_EQ(6, (id >> 26) & 7) << first;
        if (c.len > 8) {
            // Announce (TP.CM BAM, control byte 0x20) to everyone, then the packets.
            EXPECT_EQ(0x00ECFF31, id & 0x3FFFFFF) << first;
            // The data begins after the last colon, so these two digits are the first data byte.
            EXPECT_EQ("20", first.substr(first.rfind(':') + 1, 2)) << first;
            // One announce and then the length divided by 7, rounded up: 10 bytes take 2 packets
            // and 3 frames, 34 bytes take 5 packets and 6 frames.
            EXPECT_EQ(1 + static_cast<long>((c.len + 6) / 7), frames.num("n"));
        } else {
            EXPECT_EQ(1, frames.num("n"));
            // PDU2 (PF 0xF0 and up) carries no destination in the identifier.
            bool pdu2 = ((c.sent_pgn >> 8) & 0xFF) >= 0xF0;
            uint32_t pgn_field = pdu2 ? c.sent_pgn : (c.sent_pgn | c.dst);
            // For 0xEF00 the low byte holds the destination, giving 0xEF2031; 0xFECA keeps its own
            // low byte and gives 0xFECA31.
            EXPECT_EQ(static_cast<long>(pgn_field << 8 | 0x31), id & 0x3FFFFFF) << first;
        }
    }
}

// ----------------------------------------------------------------- ISO-TP

class CanBoxIsoTp : public CanBox {
protected:
    void SetUp() override
    {
        CanBox::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns only from that function. Without
        // this check the sockets would be opened even outside the box or without a peer.
        if (IsSkipped() || HasFatalFailure())
            return;
        // The box sends on 0x7E0 and listens on 0x7E8; the peer below is opened with the two
        // exchanged.
        struct tp pair = {0x7E8, 0x7E0};
        sock_ = can_isotp_open(CAN1, &pair, nullptr, 1);
        ASSERT_GE(sock_, 0);
        peer_ = open("isotp_open if=can1 rx=0x7e0 tx=0x7e8");
        // A third, raw socket sees the single frames, which the two ISO-TP sockets hide behind
        // whole messages.
        cap_ = open("raw_open if=can1");
    }
    void TearDown() override
    {
        if (sock_ >= 0)
            close(sock_);
        CanBox::TearDown();
    }
    // The frames on the bus since the last call.
    std::vector<std::string> frames()
    {
        canbox::answer a = peer().call("raw_drain h=" + std::to_string(cap_) + " timeout=0.5");
        std::vector<std::string> out;
        std::string all = a["frames"];
        size_t pos = 0;
        // An empty capture must give an empty list, not one empty entry, so the loop does not
        // start for it. After the last comma-separated entry, pos becomes npos and ends it.
        while (!all.empty() && pos != std::string::npos) {
            size_t next = all.find(',', pos);
            out.push_back(all.substr(pos, next == std::string::npos ? next : next - pos));
            pos = next == std::string::npos ? next : next + 1;
        }
        return out;
    }
    int sock_ = -1;
    int peer_ = -1;
    int cap_ = -1;
};

TEST_F(CanBoxIsoTp, MessagesBothWaysWithPaddingAndFlowControl)
{
    // 7 bytes are the most that fit in a single frame and 8 the least that need several. 4095 is
    // the largest length the 12-bit field of a first frame can hold.
    for (size_t len : {1, 7, 8, 62, 4095}) {
        SCOPED_TRACE(len);
        std::string data = canbox::pattern(len, static_cast<unsigned>(len));
        // box to peer
        ASSERT_EQ(static_cast<int>(len), can_tp_send(sock_, data.data(), static_cast<int>(len)));
        canbox::answer a = peer().call("isotp_recv h=" + std::to_string(peer_) + " timeout=20");
        ASSERT_TRUE(a.ok()) << a.line.substr(0, 80);
        EXPECT_EQ(hex(data.data(), len), a["data"]);
        // Reading the capture here also clears it, so the check for flow control further down sees
        // only the traffic of the other direction.
        for (const std::string &f : frames()) {
            if (f.rfind("7e0:", 0) == 0) {
                EXPECT_EQ("7e0:8", f.substr(0, 5)) << "every frame of ours is padded to 8: " << f;
            }
        }
        // peer to box
        std::string back = canbox::pattern(len, 0x80u + static_cast<unsigned>(len));
        a = peer().call("isotp_send h=" + std::to_string(peer_) + " data=" + hex(back.data(), len));
        ASSERT_TRUE(a.ok()) << a.line;
        ASSERT_TRUE(readable(sock_, 20000));
        struct timeval tv = {0, 0};
        octstr *got = can_tp_recv_with_time(sock_, &tv);
        ASSERT_NE(nullptr, got);
        EXPECT_EQ(hex(back.data(), len), hex(got->data, static_cast<size_t>(octstr_len(got))));
        EXPECT_NE(0, tv.tv_sec);
        octstr_destroy(got);
        std::vector<std::string> seen = frames();
        // Up to 7 bytes travel in one frame, which is not answered with flow control.
        if (len > 7) {
            // Our flow control: continue, block size 0, STmin 2, padded with 0x00.
            int fc = 0;
            for (const std::string &f : seen) {
                if (f.rfind("7e0:", 0) == 0) {
                    EXPECT_EQ("7e0:8:3000020000000000", f);
                    fc++;
                }
            }
            // Block size 0 lets the sender go on to the end without asking again, so even 4095
            // bytes need exactly one flow control frame.
            EXPECT_EQ(1, fc);
        }
    }
}

TEST_F(CanBoxIsoTp, A4096ByteMessageAndOneTooLong)
{
    // One byte past the 12-bit length field, so the first frame has to use the longer form of the
    // length.
    std::string data = canbox::pattern(4096, 3);
    canbox::answer a = peer().call("isotp_send h=" + std::to_string(peer_) + " data=" +
                                   hex(data.data(), data.size()));
    ASSERT_TRUE(a.ok()) << a.line;
    ASSERT_TRUE(readable(sock_, 20000));
    struct timeval tv;
    octstr *got = can_tp_recv_with_time(sock_, &tv);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(4096, octstr_len(got));
    EXPECT_EQ(0, memcmp(got->data, data.data(), 4096));
    octstr_destroy(got);

    // One byte more than the layer takes: refused as a whole, not cut short,
    // and the next message is whole.
    std::string big = canbox::pattern(4097, 4);
    a = peer().call("isotp_send h=" + std::to_string(peer_) + " data=" + hex(big.data(), big.size()));
    // The peer's send succeeds, so the message crossed the bus; the refusal belongs to the receive
    // call on our side.
    ASSERT_TRUE(a.ok()) << a.line;
    ASSERT_TRUE(readable(sock_, 20000));
    logcap::clear();
    EXPECT_EQ(nullptr, can_tp_recv_with_time(sock_, &tv));
    EXPECT_TRUE(logcap::has("recv msg error, errno Message too long")) << logcap::text();
    a = peer().call("isotp_send h=" + std::to_string(peer_) + " data=0102");
    // The refused message must have left the queue, otherwise this receive would meet it again
    // instead of 01 02.
    ASSERT_TRUE(readable(sock_, 20000));
    got = can_tp_recv_with_time(sock_, &tv);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("0102", hex(got->data, static_cast<size_t>(octstr_len(got))));
    octstr_destroy(got);
}

TEST_F(CanBoxIsoTp, ASenderThatStopsMidMessageCostsOnlyThatMessage)
{
    // A first frame of 20 bytes and one consecutive frame, then silence.
    int raw = open("raw_open if=can1");
    // 10 14 announces 0x014 = 20 bytes, and the six bytes after it are the start of the message.
    peer_send(raw, "id=0x7e8 data=1014000102030405");
    // Our socket takes the first frame: it answers with a flow control frame.
    bool fc = false;
    // Prefix 30 marks a flow control frame with "continue"; the remaining bytes do not matter
    // here.
    for (const std::string &f : frames())
        fc = fc || f.rfind("7e0:8:30", 0) == 0;
    EXPECT_TRUE(fc) << "no flow control after the first frame";
    // 21 is the consecutive frame number 1 with seven more bytes. That makes 13 of 20, so the
    // message cannot be complete.
    peer_send(raw, "id=0x7e8 data=21060708090a0b0c");
    // The kernel gives up on the message; the receive says so and yields nothing.
    ASSERT_TRUE(readable(sock_, 10000));
    struct timeval tv;
    EXPECT_EQ(nullptr, can_tp_recv_with_time(sock_, &tv));
    EXPECT_TRUE(logcap::has("recv msg error, errno ")) << logcap::text();
    // The next message arrives whole.
    std::string data = canbox::pattern(30, 1);
    ASSERT_TRUE(peer().call("isotp_send h=" + std::to_string(peer_) + " data=" +
                            hex(data.data(), data.size())).ok());
    ASSERT_TRUE(readable(sock_, 10000));
    octstr *got = can_tp_recv_with_time(sock_, &tv);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(hex(data.data(), data.size()), hex(got->data, static_cast<size_t>(octstr_len(got))));
    octstr_destroy(got);
}

TEST_F(CanBoxIsoTp, OptionWrappersReadAndChangeTheSocket)
{
    struct can_isotp_options o;
    ASSERT_EQ(0, can_isotp_get_opts(sock_, &o));
    // The open call turns on transmit padding and nothing else. The receive pad byte 0xCC is the
    // Linux default, which it leaves alone.
    EXPECT_EQ(static_cast<uint32_t>(CAN_ISOTP_TX_PADDING), o.flags);
    EXPECT_EQ(0x00, o.txpad_content);
    EXPECT_EQ(0xCC, o.rxpad_content);

    // A kernel that takes options only before binding gets the socket made
    // again: its mode and flow control go with it.
    ASSERT_EQ(0, fcntl(sock_, F_SETFL, fcntl(sock_, F_GETFL) | O_NONBLOCK));
    // As the diagnostic channels do: forced transmit STmin and their own pad byte.
    o.flags |= CAN_ISOTP_FORCE_TXSTMIN;
    o.txpad_content = 0xAA;
    ASSERT_EQ(0, can_isotp_set_opts(sock_, &o));
    // The value is in nanoseconds, so this is a gap of 1 ms between our frames. It takes effect
    // through the force flag set just before.
    ASSERT_EQ(0, can_isotp_set_tx_stmin(sock_, 1000000));
    uint32_t stmin = 0;
    ASSERT_EQ(0, can_isotp_get_tx_stmin(sock_, &stmin));
    EXPECT_EQ(1000000u, stmin);
    ASSERT_EQ(0, can_isotp_get_opts(sock_, &o));
    // Read again after the STmin change, to show that this second option did not undo the flags
    // set by the first.
    EXPECT_EQ(static_cast<uint32_t>(CAN_ISOTP_TX_PADDING | CAN_ISOTP_FORCE_TXSTMIN), o.flags);

    ASSERT_EQ(3, can_tp_send(sock_, "\x01\x02\x03", 3));
    canbox::answer a = peer().call("isotp_recv h=" + std::to_string(peer_));
    ASSERT_TRUE(a.ok()) << a.line;
    std::vector<std::string> seen = frames();
    ASSERT_FALSE(seen.empty());
    // 03 is a single frame with three bytes, then come the data and four of the new pad bytes.
    EXPECT_EQ("7e0:8:03010203aaaaaaaa", seen[0]);

    // Still the same socket for its owner: it receives, with time stamps.
    ASSERT_TRUE(peer().call("isotp_send h=" + std::to_string(peer_) + " data=0a0b").ok());
    ASSERT_TRUE(readable(sock_, 10000));
    struct timeval tv = {0, 0};
    octstr *got = can_tp_recv_with_time(sock_, &tv);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ("0a0b", hex(got->data, static_cast<size_t>(octstr_len(got))));
    EXPECT_NE(0, tv.tv_sec);
    octstr_destroy(got);
    EXPECT_TRUE(fcntl(sock_, F_GETFL) & O_NONBLOCK);
    // Throws away the frames so far, so that the search below meets only those of the 20-byte
    // message.
    frames();
    // Long enough to need several frames, because only then does our socket send the flow control
    // that is checked.
    std::string longer = canbox::pattern(20, 2);
    ASSERT_TRUE(peer().call("isotp_send h=" + std::to_string(peer_) + " data=" +
                            hex(longer.data(), longer.size())).ok());
    ASSERT_TRUE(readable(sock_, 10000));
    got = can_tp_recv_with_time(sock_, &tv);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(20, octstr_len(got));
    octstr_destroy(got);
    bool fc = false;
    for (const std::string &f : frames())
        fc = fc || f == "7e0:8:300002aaaaaaaaaa";
    EXPECT_TRUE(fc) << "flow control block size 0, STmin 2, with the new pad byte";

    // Failures are logged with the reason.
    EXPECT_EQ(-1, can_isotp_get_opts(sock_, nullptr));
    EXPECT_EQ(-1, can_isotp_set_tx_stmin(-1, 0));
    EXPECT_TRUE(logcap::has("set isotp tx stmin fail, err: Bad file descriptor"));
}

// The rebuild that applies an ISO-TP option to a bound socket keeps what
// was set at the socket level: a receive time-out lost on the way would
// leave the next read blocked for ever.
TEST_F(CanBoxIsoTp, OptionRebuildKeepsTheSocketLevelOptions)
{
    // A socket option with the size of its value, so that time-outs and integers can be read by
    // the same loop.
    struct opt {
        const char *name;
        int so;
        socklen_t len;
    };
    const opt opts[] = {
        {"SO_RCVTIMEO", SO_RCVTIMEO, sizeof(struct timeval)},
        {"SO_SNDTIMEO", SO_SNDTIMEO, sizeof(struct timeval)},
        {"SO_RCVBUF", SO_RCVBUF, sizeof(int)},
        {"SO_SNDBUF", SO_SNDBUF, sizeof(int)},
        {"SO_TIMESTAMP", SO_TIMESTAMP, sizeof(int)},
        {"SO_TIMESTAMPNS", SO_TIMESTAMPNS, sizeof(int)},
    };
    struct timeval tv = {1, 0};
    ASSERT_EQ(0, setsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv)));
    struct timeval stv = {2, 500000};
    ASSERT_EQ(0, setsockopt(sock_, SOL_SOCKET, SO_SNDTIMEO, &stv, sizeof(stv)));
    // Linux reports twice the buffer size that was set: 50000 reads back as 100000. Setting the
    // reported number on a new socket would double it again, which the comparison below would
    // show.
    int rcvbuf = 50000, sndbuf = 30000, on = 1;
    ASSERT_EQ(0, setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof(rcvbuf)));
    ASSERT_EQ(0, setsockopt(sock_, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf)));
    // With the nanosecond form on, SO_TIMESTAMP reads 0 in Linux. Listing both options shows
    // whether the right kind of stamp was restored.
    ASSERT_EQ(0, setsockopt(sock_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof(on)));
    // Reads the options into texts like "SO_RCVBUF=..." so that a mismatch names the option that
    // differs.
    auto values = [&]() {
        std::vector<std::string> v;
        for (const opt &o : opts) {
            unsigned char b[32] = {};
            socklen_t l = o.len;
            EXPECT_EQ(0, getsockopt(sock_, SOL_SOCKET, o.so, b, &l)) << o.name;
            v.push_back(std::string(o.name) + "=" + hex(b, l));
        }
        return v;
    };
    std::vector<std::string> before = values();
    // bound already: the kernel refuses the option and the socket is made again
    ASSERT_EQ(0, can_isotp_set_tx_stmin(sock_, 500000));
    uint32_t stmin = 0;
    ASSERT_EQ(0, can_isotp_get_tx_stmin(sock_, &stmin));
    // Checked first, because equal socket options would mean nothing if the STmin had not been
    // applied.
    ASSERT_EQ(500000u, stmin);
    std::vector<std::string> after = values();
    EXPECT_EQ(before, after);
    struct timeval got = {};
    socklen_t l = sizeof(got);
    ASSERT_EQ(0, getsockopt(sock_, SOL_SOCKET, SO_RCVTIMEO, &got, &l));
    // ASSERT, so that the test stops here if the time-out was lost, instead of hanging in the read
    // at the end.
    ASSERT_EQ(1, got.tv_sec) << "a read now would block for ever";
    // nothing to read: the time-out ends the read
    struct timeval at;
    EXPECT_EQ(nullptr, can_tp_recv_with_time(sock_, &at));
}

// No command the box runs (every "ip" command, the init scripts) inherits a
// CAN socket, also not one made again by an option change.
TEST(CanBoxOpen, NoChildOfACommandSeesACanSocket)
{
    SKIP_OUTSIDE_THE_BOX();
    struct tp pair = {0x7E8, 0x7E0};
    struct j1939_hdr src = {J1939_NAME_NONE, J1939_PGN_NONE, 0x20};
    fd_guard raw(can_raw_open(CAN0));
    fd_guard isotp(can_isotp_open(CAN1, &pair, nullptr, 1));
    fd_guard rebuilt(can_isotp_open(CAN1, &pair, nullptr, 0));
    fd_guard j1939(j1939_open(CAN1, &src, nullptr, 1));
    ASSERT_GE(raw.fd, 0);
    ASSERT_GE(isotp.fd, 0);
    ASSERT_GE(rebuilt.fd, 0);
    ASSERT_GE(j1939.fd, 0);
    // Changing an option after binding makes this socket anew, which gives the test a socket from
    // the second path of creation as well.
    ASSERT_EQ(0, can_isotp_set_tx_stmin(rebuilt.fd, 1000));
    std::vector<std::string> ours;
    for (int fd : {raw.fd, isotp.fd, rebuilt.fd, j1939.fd}) {
        struct stat st;
        ASSERT_EQ(0, fstat(fd, &st));
        // A descriptor link in /proc reads socket:[inode]. Comparing inodes finds the socket
        // itself, even if the child had it under another number.
        ours.push_back("socket:[" + std::to_string(st.st_ino) + "]");
    }
    char path[] = "/tmp/can_fds_XXXXXX";
    int out = mkstemp(path);
    ASSERT_GE(out, 0);
    close(out);
    // (the glob's own directory descriptor is gone by the time it is read)
    std::string cmd = std::string("for f in /proc/$$/fd/*; do readlink $f; done > ") + path +
                      "; exit 0";
    // The shell's closing "exit 0" keeps a readlink that fails on a vanished descriptor from
    // turning into a failed command.
    ASSERT_EQ(0, system(cmd.c_str()));
    std::ifstream in(path);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    unlink(path);
    // Proves that the listing worked: the shell's output is this very file, so its path must be in
    // it. An empty listing would otherwise pass the checks below.
    EXPECT_NE(std::string::npos, all.find(path)) << "the listing saw the shell's own files";
    for (const std::string &s : ours)
        EXPECT_EQ(std::string::npos, all.find(s)) << s << " in\n" << all;
}

TEST(CanBoxOpen, FailuresCloseTheSocketAndSayWhy)
{
    SKIP_OUTSIDE_THE_BOX();
    logcap::start();
    logcap::clear();
    EXPECT_EQ(-1, can_isotp_open(CAN1, nullptr, nullptr, 0));
    EXPECT_TRUE(logcap::has("tx_id & rx_id NULL"));
    // dup() returns the lowest free number. Closing it at once makes that number the mark to which
    // every later probe is compared.
    int before = dup(0);
    close(before);
    // The calls are kept as functions so that each runs inside the loop, after the log was cleared
    // for it.
    struct {
        const char *what;
        int (*open)(int ifindex);
        const char *log;
    } cases[] = {
        {"raw on a missing interface",
         [](int) { return can_raw_open(99); }, "bind err, err: No such device"},
        {"isotp on a missing interface",
         [](int) {
             struct tp p = {0x7E8, 0x7E0};
             return can_isotp_open(99, &p, nullptr, 1);
         },
         "bind err, err:No such device"},
        {"j1939 on a missing interface",
         [](int) { return j1939_open(99, nullptr, nullptr, 1); }, "bind j1939 fail, err:  "},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        logcap::clear();
        EXPECT_EQ(-1, c.open(0));
        EXPECT_TRUE(logcap::has(c.log)) << logcap::text();
        // The socket made on the way was closed again: the next descriptor is the same.
        int probe = dup(0);
        // A socket left open by the failed call would occupy this number, and the probe would get
        // a higher one.
        EXPECT_EQ(before, probe);
        close(probe);
    }
}

// --------------------------------------------------------- interface commands

class CanBoxIp : public ::testing::Test {
protected:
    void SetUp() override
    {
        SKIP_OUTSIDE_THE_BOX();
        logcap::start();
        logcap::clear();
        // The box's ip command writes what it was asked to a journal. Emptying it here lets a test
        // compare the whole file with the commands it expects.
        truncate("/run/testbox.d/journal", 0);
        unlink("/run/testbox.d/fail/ip");
    }
    // A scripted failure left behind would make the ip commands of later tests fail.
    void TearDown() override { unlink("/run/testbox.d/fail/ip"); }

    static std::vector<std::string> journal()
    {
        std::ifstream f("/run/testbox.d/journal");
        std::vector<std::string> out;
        std::string l;
        while (std::getline(f, l))
            out.push_back(l);
        return out;
    }
    static void fail(const std::string &lines)
    {
        std::ofstream f("/run/testbox.d/fail/ip");
        f << lines;
    }
    static std::string state(const std::string &ifname, const std::string &key)
    {
        std::ifstream f("/run/testbox.d/ip/" + ifname);
        std::string l;
        while (std::getline(f, l)) {
            if (l.rfind(key + "=", 0) == 0)
                return l.substr(key.size() + 1);
        }
        return "";
    }
};

TEST_F(CanBoxIp, CommandTexts)
{
    struct {
        int (*run)();
        const char *journal;
    } cases[] = {
        {[] { return can_dev_set_down("can1"); }, "ip link set can1 down"},
        {[] { return can_dev_set_txqlen("can1", 10000); }, "ip link set can1 txqueuelen 10000"},
        {[] { return can_dev_set_j1939("can1", 0); }, "ip link set can1 j1939 off"},
        {[] { return can_dev_set_j1939("can1", 1); }, "ip link set can1 j1939 on"},
        {[] { return can_dev_set_j1939_addr("can1", 0x2A); }, "ip addr add dev can1 j1939 0x2a"},
        {[] { return can_dev_set_j1939_addr("can1", 0x05); }, "ip addr add dev can1 j1939 0x05"},
    };
    for (const auto &c : cases) {
        truncate("/run/testbox.d/journal", 0);
        EXPECT_EQ(0, c.run()) << c.journal;
        EXPECT_EQ(std::vector<std::string>{c.journal}, journal());
    }
    // The two address commands of the table add up in order; the second does not replace the
    // first.
    EXPECT_EQ("0x2a 0x05", state("can1", "j1939_addrs")) << "as the stand-in keeps them";
    EXPECT_TRUE(logcap::has("exe system ip link set can1 down"));

    // No name, or one the shell would read: no command at all.
    truncate("/run/testbox.d/journal", 0);
    // The last name is longer than the 15 characters Linux allows for an interface. The others are
    // null, empty or hold characters that a shell would act on.
    for (const char *name : {static_cast<const char *>(nullptr), "", "can0;reboot", "can0 x",
                             "$(reboot)", "a-very-long-interface-name"}) {
        EXPECT_EQ(-1, can_dev_set_down(name));
        EXPECT_EQ(-1, can_dev_set_j1939(name, 1));
        EXPECT_EQ(-1, can_dev_up(name, 250000, 0));
        // The status query has no error value of its own: a refused name reads as J1939 being off.
        EXPECT_EQ(0, can_dev_status_j1939(name));
    }
    EXPECT_TRUE(journal().empty());
    // A failing command is its status, not -1.
    fail("2\n");
    // The answer is the raw wait status from system(), with exit code 2 in the second byte: 512.
    EXPECT_EQ(2 << 8, can_dev_set_j1939("can1", 1));
}

TEST_F(CanBoxIp, BringUpRunsThreeCommandsAndSurvivesAFailingQueueLength)
{
    EXPECT_EQ(0, can_dev_up("can0", 500000, 1));
    // The order matters: the kernel accepts a new bitrate only while the link is down, so "down"
    // has to come before the "up" that sets it.
    EXPECT_EQ((std::vector<std::string>{
                  "ip link set can0 down", "ip link set can0 txqueuelen 10000",
                  "ip link set can0 up type can bitrate 500000 sample-point 0.875000 listen-only on"}),
              journal());
    EXPECT_EQ("500000", state("can0", "bitrate"));
    EXPECT_EQ("on", state("can0", "listen_only"));

    truncate("/run/testbox.d/journal", 0);
    // Makes only the command with txqueuelen in it fail, with exit code 1. The answer must still
    // be 0 and the link be brought up.
    fail("1 txqueuelen\n");
    EXPECT_EQ(0, can_dev_up("can0", 250000, 0));
    EXPECT_EQ(3u, journal().size());
    EXPECT_EQ("off", state("can0", "listen_only"));

    // The final command's failure is the answer.
    fail("2 up\n");
    EXPECT_EQ(2 << 8, can_dev_up("can0", 250000, 0));
}

TEST_F(CanBoxIp, BringUpStopsWhenDownCannotBeRun)
{
    // system() cannot report a child that is reaped behind its back: it
    // answers -1, as when the shell cannot be started at all.
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // With SIGCHLD ignored, the kernel reaps the shell itself and the wait inside system()
        // finds no child. This is done in a forked child, so the test process keeps its own
        // handling.
        signal(SIGCHLD, SIG_IGN);
        // Leaves without running the exit handlers copied from the test process, and passes the
        // verdict on as the exit code.
        _exit(can_dev_up("can0", 250000, 0) == -1 ? 0 : 1);
    }
    int st = 0;
    ASSERT_EQ(pid, waitpid(pid, &st, 0));
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << "can_dev_up must answer -1";
    // The first command did run and is in the journal; only its status was lost. That alone must
    // be enough to stop.
    EXPECT_EQ(std::vector<std::string>{"ip link set can0 down"}, journal())
        << "neither the queue length nor the bring-up may follow";
    // The "down" above took effect, so the link is raised again for the tests that follow.
    ASSERT_EQ(0, system("ip link set can0 up"));
}

TEST_F(CanBoxIp, J1939StatusThroughAPrivateFile)
{
    // Another user's link at the old fixed name is never followed.
    unlink("/tmp/status");
    {
        std::ofstream victim("/tmp/victim");
        victim << "keep";
    }
    // A write to the plain name /tmp/status would go through this link and replace "keep" in the
    // other file.
    ASSERT_EQ(0, symlink("/tmp/victim", "/tmp/status"));

    ASSERT_EQ(0, can_dev_set_j1939("can1", 0));
    EXPECT_EQ(0, can_dev_status_j1939("can1"));
    ASSERT_EQ(0, can_dev_set_j1939("can1", 1));
    EXPECT_EQ(1, can_dev_status_j1939("can1"));
    // The answer depends on the interface asked about, not on the last one that was switched on.
    EXPECT_EQ(0, can_dev_status_j1939("can0")) << "can0 was never switched on";
    EXPECT_EQ(0, can_dev_status_j1939("can7")) << "no such link";

    std::ifstream victim("/tmp/victim");
    std::string text;
    std::getline(victim, text);
    // Unchanged text shows that none of the status queries above wrote through the link.
    EXPECT_EQ("keep", text);
    // Nothing of ours is left in /tmp.
    EXPECT_EQ(0, system("test -z \"$(ls /tmp | grep '^status\\.')\""));
    // The logged name goes on after "status.", which sets it apart from the fixed name. It is also
    // the prefix that the check for leftovers searches for.
    EXPECT_TRUE(logcap::has("exe system ip link show can1 | grep \"j1939\" | awk '{print $2}' > /tmp/status."));
    unlink("/tmp/status");
    unlink("/tmp/victim");
}

} // namespace
