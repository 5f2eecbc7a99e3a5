// The connection cache: parking, lookup by exact name and port, reuse without a new connect,
// the one-second countdown and its status texts, and the lock around the list.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "foundation/KQuelmAppIF.h"
#include "nntp/KSocket.h"
#include "nntp/KSocketManager.h"
#include "platform/KPump.h"
#include "socket_test_peer.h"

using namespace socktest;

namespace {

// A cache that records what it shows.
class RecordingManager : public KSocketManager {
  public:
    // Keeps a copy first, then lets the base class go on with the text, so recording does not
    // change what the cache does.
    int StatusText(const char* text) override {
        texts.emplace_back(text);
        return KSocketManager::StatusText(text);
    }
    std::vector<std::string> texts;
};

// An application that records its status lines.
class RecordingApp : public KQuelmAppIF {
  public:
    // Returns the number of lines recorded so far, so the first line gives 1. The second argument
    // is ignored.
    std::int64_t AddStatusLine(const char* text, std::int64_t) override {
        lines.emplace_back(text);
        return static_cast<std::int64_t>(lines.size());
    }
    std::vector<std::string> lines;
};

// A live descriptor for entries that never see a network: one end of a socket pair.
int LiveHandle(int* other) {
    // The caller parks fds[0] and keeps fds[1] to watch from outside whether the cache has closed
    // the parked end.
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    *other = fds[1];
    return fds[0];
}

// The other end reads end-of-file once the cache has closed the parked connection.
bool ClosedAtOtherEnd(int other) {
    char c;
    // MSG_DONTWAIT makes an open but silent connection give -1 at once instead of blocking, so 0
    // can only mean end-of-file. This works because no test writes into the pair; a waiting byte
    // would give 1.
    return ::recv(other, &c, 1, MSG_DONTWAIT) == 0;
}

}  // namespace

TEST(SocketManager, RefusesWhatCannotBeParked) {
    RecordingManager m;
    KSocket s("news.example", nullptr, 119);
    struct Case {
        const char* what;
        std::int64_t reuseTimeout;
        int handle;
        const char* text;
    };
    int other = -1;
    int h = LiveHandle(&other);
    const std::vector<Case> cases = {
        {"no reuse time", 0, h, "Socket not Reusable"},
        {"no connection", 30, -1, "Socket not Connected"},
    };
    for (auto& c : cases) {
        // Without this the second case would also see the first one's text, and the comparison
        // below wants exactly one.
        m.texts.clear();
        s.SetReuseTimeout(c.reuseTimeout);
        EXPECT_EQ(m.Release(&s, c.handle, "news.example", 119), -1) << c.what;
        EXPECT_EQ(m.texts, std::vector<std::string>{c.text}) << c.what;
        EXPECT_EQ(m.Count(), 0) << c.what;
    }
    // A missing socket is refused like the others, although handle, name and port are good. A
    // refused handle stays with the caller, so the test closes h itself.
    EXPECT_EQ(m.Release(nullptr, h, "news.example", 119), -1);
    ::close(h);
    ::close(other);
}

TEST(SocketManager, LookupIsByExactNameAndPort) {
    RecordingManager m;
    // The socket is called "srv" but parked as "News.Example": the lookups below must go by what
    // Release was given, not by the socket's own name.
    KSocket s("srv", nullptr, 119);
    s.SetReuseTimeout(30);
    int o1, o2;
    int h1 = LiveHandle(&o1), h2 = LiveHandle(&o2);
    ASSERT_EQ(m.Release(&s, h1, "News.Example", 119), 0);
    // The same name on another port makes a second entry and does not replace the first.
    ASSERT_EQ(m.Release(&s, h2, "News.Example", 563), 0);
    struct Case {
        const char* name;
        int port;
        int handle;  // -1: no hit
    };
    const std::vector<Case> cases = {
        {"News.Example", 119, h1},  {"News.Example", 563, h2},
        {"News.Example", 120, -1},  {"news.example", 119, -1},  // case matters
        {"News.Example2", 119, -1},
    };
    for (auto& c : cases) {
        KSocketDetails* e = m.Find(c.name, c.port);
        // A descriptor is never negative, so -1 can stand for "no entry" in the same comparison.
        EXPECT_EQ(e ? e->handle : -1, c.handle) << c.name << ":" << c.port;
    }
    // Looking up takes nothing out: after five lookups both entries are still there.
    EXPECT_EQ(m.Count(), 2);
    ::close(o1);
    ::close(o2);
}

TEST(SocketManager, CountdownShowsItsTextsAndEndsTheConnection) {
    struct Case {
        std::int64_t reuseTimeout;
        std::vector<std::string> shown;  // the "left" texts, in order
    };
    // Each tick counts down before it shows, so a 30-second entry never shows "30s": its first
    // tick is already at 29. With 4 the ticks reach 3, 2, 1 and 0, shown as "3s", "2s", "0s",
    // "0s", and the fifth removes the entry.
    const std::vector<Case> cases = {
        {30, {"15s", "3s", "2s", "0s", "0s"}},  // a second is "0s" in the duration text
        {120, {"60s", "45s", "30s", "15s", "3s", "2s", "0s", "0s"}},
        {4, {"3s", "2s", "0s", "0s"}},
        {1, {"0s"}},
    };
    for (auto& c : cases) {
        RecordingManager m;
        KSocket s("srv", nullptr, 119);
        s.SetReuseTimeout(c.reuseTimeout);
        int other;
        int h = LiveHandle(&other);
        ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
        EXPECT_EQ(m.texts, std::vector<std::string>{"Inserting srv in Server Cache"});
        // The serial is fetched while the entry exists. Ticks go by this number, not by pointer,
        // so one that comes after the removal can still be asked about harmlessly.
        std::uint64_t serial = m.Find("srv", 119)->serial;
        m.texts.clear();
        // Counts only the ticks that returned 0. The removing tick ends the loop uncounted, which
        // is why 1 is added below: for 4 seconds, ticks is 4 and the total 5.
        int ticks = 0;
        while (m.Tick(serial) == 0) ++ticks;
        // reuseTimeout ticks count down to 0, the next one removes: reuseTimeout + 1 seconds.
        EXPECT_EQ(ticks + 1, c.reuseTimeout + 1) << c.reuseTimeout;
        std::vector<std::string> expected;
        for (auto& d : c.shown) expected.push_back("srv " + d + " left in Server Cache");
        expected.push_back("Removing dormant srv from Server Cache");
        EXPECT_EQ(m.texts, expected) << c.reuseTimeout;
        EXPECT_EQ(m.Count(), 0);
        EXPECT_EQ(m.Tick(serial), -1);  // gone: its timer ends itself
        EXPECT_TRUE(ClosedAtOtherEnd(other)) << c.reuseTimeout;
        ::close(other);
    }
}

TEST(SocketManager, LongReuseTimesAreKeptWhole) {
    // A 16-bit countdown would turn 70000 seconds into 4464.
    RecordingManager m;
    KSocket s("srv", nullptr, 119);
    s.SetReuseTimeout(70000);
    int other;
    int h = LiveHandle(&other);
    ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
    KSocketDetails* e = m.Find("srv", 119);
    // Nothing has pumped messages since Release, so no tick has run and the countdown still holds
    // its starting value.
    EXPECT_EQ(e->countdown, 70000);
    // Its timer ticks once a second into the cache, named after the entry, linked both ways.
    ASSERT_NE(e->timer, nullptr);
    EXPECT_STREQ(e->timer->GetName(), "srv");
    EXPECT_EQ(e->timer->GetTimeout(), 1000u);
    EXPECT_EQ(e->timer->GetHandler(), &m);
    EXPECT_NE(e->timer->GetId(), 0u);
    EXPECT_EQ(e->timer->GetUserData(), e);
    EXPECT_EQ(e->GetUserData(), e->timer.get());
    // Clear ends the connection at once, with nearly the whole countdown left.
    m.Clear();
    EXPECT_TRUE(ClosedAtOtherEnd(other));
    ::close(other);
}

TEST(SocketManager, TwoThreadsNeverTakeTheSameConnection) {
    RecordingManager m;
    KSocket s("srv", nullptr, 119);
    s.SetReuseTimeout(30);
    std::vector<int> others;
    // A race shows only in some interleavings, so the contest is repeated with a fresh connection
    // each round.
    for (int round = 0; round < 200; ++round) {
        int other;
        int h = LiveHandle(&other);
        others.push_back(other);
        ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
        std::atomic<int> takers{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 4; ++t)
            threads.emplace_back([&] {
                int got = -1;
                // Take must find and remove the entry in one step. If the two were separate, two
                // threads could both find it, and both would close the same descriptor. The winner
                // owns it from here on.
                if (m.Take("srv", 119, &got, true)) {
                    ++takers;
                    ::close(got);
                }
            });
        // The threads hold references to takers and m, so they must end before the count is read
        // and the round's locals go away.
        for (auto& t : threads) t.join();
        // A count of 0 would mean a lost connection, 2 or more one handed out twice.
        ASSERT_EQ(takers.load(), 1) << round;
        ASSERT_EQ(m.Count(), 0);
    }
    for (int o : others) ::close(o);
}

TEST(SocketManager, ReuseRemovesTheEntryButLeavesTheConnection) {
    RecordingManager m;
    KSocket s("srv", nullptr, 119);
    s.SetReuseTimeout(30);
    int other;
    int h = LiveHandle(&other);
    ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
    KSocketDetails* e = m.Find("srv", 119);
    ASSERT_NE(e, nullptr);
    m.texts.clear();
    EXPECT_EQ(m.Reuse(e), 0);
    EXPECT_EQ(m.texts, std::vector<std::string>{"Reusing srv from Server Cache"});
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.Reuse(e), -1);  // no longer there (the pointer is not read)
    // Reuse only unlinks the entry. The descriptor stays open and now belongs to the caller, hence
    // the close of h below.
    EXPECT_FALSE(ClosedAtOtherEnd(other));
    ::close(h);
    ::close(other);
}

// The whole path through the global cache: a reusable socket parks on Close, a new object of
// the same name and port takes the connection back without connecting again.
TEST(SocketManager, ClosedReusableSocketIsTakenBackWithoutANewConnect) {
    RecordingApp app;
    KQuelmAppIF::SetInstance(&app);
    // The script runs over one connection: the DATE of the second socket is answered only if it
    // arrives where the greeting was sent.
    Peer peer({Send("200 welcome\r\n"), Expect("DATE"), Send("111 20260101000000\r\n")});
    std::string name = "127.0.0.1";
    {
        KSocket first(name.c_str(), nullptr, peer.Port(), false, 2000);
        first.SetReuseTimeout(30);
        EXPECT_TRUE(first.IsReusable());
        ASSERT_EQ(first.Connect(), 0);
        char buf[101];
        // Reading the greeting to its end brings the conversation to rest; with input still
        // waiting, Close would not park it.
        ASSERT_EQ(first.ReadLine(buf, 100), 0);
        EXPECT_STREQ(buf, "200 welcome");
        EXPECT_EQ(first.Close(), 0);
        EXPECT_FALSE(first.IsConnected());
    }
    // The entry outlives the socket object that parked it.
    EXPECT_EQ(GetSocketManager()->Count(), 1);
    {
        KSocket second(name.c_str(), nullptr, peer.Port(), false, 2000);
        // This only looks: the entry stays in the cache until Connect takes it.
        EXPECT_EQ(second.FindCached(false), 1);
        ASSERT_EQ(second.Connect(), 0);
        EXPECT_EQ(GetSocketManager()->Count(), 0);
        ASSERT_EQ(second.SendMsg("DATE"), 0);
        char buf[101];
        ASSERT_EQ(second.ReadLine(buf, 100), 0);
        EXPECT_STREQ(buf, "111 20260101000000");  // the left-over LF was dropped on parking
        second.Close();                           // not reusable: really closed
    }
    EXPECT_EQ(peer.Accepted(), 1);
    EXPECT_EQ(GetSocketManager()->Count(), 0);
    // The first "Found" comes from FindCached, the second from Connect, which then reuses the
    // entry. The last Close adds no line because nothing is parked.
    std::vector<std::string> expected = {
        "Inserting 127.0.0.1 in Server Cache", "Found 127.0.0.1 in Server Cache",
        "Found 127.0.0.1 in Server Cache", "Reusing 127.0.0.1 from Server Cache"};
    EXPECT_EQ(app.lines, expected);
    // The application object is local, so it is unregistered before it goes out of scope.
    KQuelmAppIF::SetInstance(nullptr);
}

TEST(SocketManager, OnlyAConversationAtRestIsParked) {
    // Whatever is left of an unfinished reply would be read by the next owner as the answers
    // to its own commands: such a connection is closed, not parked.
    enum Ending { kLineRead, kReadTimedOut, kInputWaiting, kLineFeedStillInKernel, kCloseInRead };
    struct Case {
        const char* what;
        std::vector<Step> script;
        Ending ending;
        bool parked;
    };
    const Case cases[] = {
        {"a whole line read", {Send("200 welcome\r\n")}, kLineRead, true},
        {"its LF still in the kernel",
         {Send("200 welcome\r"), Pause(100), Send("\n")},
         kLineFeedStillInKernel,
         true},
        {"a read timed out",
         {Send("200 welcome\r\n"), Expect("DATE"), Pause(800), Send("111 late\r\n")},
         kReadTimedOut,
         false},
        {"input waiting", {Send("200 welcome\r\n211 more\r\n")}, kInputWaiting, false},
        {"closed by a message handler while a read waits",
         {Send("200 welcome\r\n")},
         kCloseInRead,
         false},
    };
    for (const auto& c : cases) {
        // The cache is global, so entries from earlier cases or tests would spoil the count below.
        GetSocketManager()->Clear();
        Peer peer(c.script);
        {
            KSocket s("127.0.0.1", nullptr, peer.Port(), false, 2000);
            s.SetReuseTimeout(30);
            ASSERT_EQ(s.Connect(), 0) << c.what;
            char buf[101];
            ASSERT_EQ(s.ReadLine(buf, 100), 0) << c.what;
            EXPECT_STREQ(buf, "200 welcome") << c.what;
            switch (c.ending) {
                case kLineRead:
                    break;
                case kLineFeedStillInKernel:
                    // Outlasts the script's pause of 100 ms, so the LF has arrived but is unread
                    // when Close runs. A lone LF belongs to the line already read and does not
                    // prevent parking.
                    std::this_thread::sleep_for(std::chrono::milliseconds(300));
                    break;
                case kReadTimedOut:
                    // Set only after the greeting, which had the full 2000 ms. The reply comes 800
                    // ms after the command, so a limit of 150 ms gives up first and leaves the
                    // reply outstanding.
                    s.SetTimeout(150);
                    ASSERT_EQ(s.SendMsg("DATE"), 0);
                    EXPECT_EQ(s.ReadLine(buf, 100), 4) << c.what;
                    break;
                case kInputWaiting:
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                    break;
                case kCloseInRead: {
                    // The waiting read lets timers run, so this one fires inside ReadLine. It
                    // kills itself first to fire just once, then closes the socket under the read,
                    // which returns 1 for closed.
                    auto id = platform::SetTimer(50, [&](platform::TimerId self) {
                        platform::KillTimer(self);
                        s.Close();
                    });
                    EXPECT_EQ(s.ReadLine(buf, 100), 1) << c.what;
                    // Covers a read that ended before the timer fired: the callback refers to s
                    // and must not run after s is gone.
                    platform::KillTimer(id);
                    break;
                }
            }
            // In the last case the handler has already closed the socket, so this second Close
            // must do no harm and park nothing.
            s.Close();
            EXPECT_FALSE(s.IsConnected()) << c.what;
        }
        EXPECT_EQ(GetSocketManager()->Count(), c.parked ? 1 : 0) << c.what;
        GetSocketManager()->Clear();
    }
}

TEST(SocketManager, TimerEndsAParkedConnectionDuringThePump) {
    RecordingManager m;
    KSocket s("srv", nullptr, 119);
    s.SetReuseTimeout(1);
    int other;
    int h = LiveHandle(&other);
    ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
    auto start = std::chrono::steady_clock::now();
    // Here the real timer does the ticking: one second brings the countdown from 1 to 0, the next
    // removes the entry. That takes about two seconds, and the limit of five keeps a failure from
    // hanging.
    while (m.Count() > 0 && std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(m.Count(), 0);
    EXPECT_EQ(m.texts.back(), "Removing dormant srv from Server Cache");
    EXPECT_TRUE(ClosedAtOtherEnd(other));
    ::close(other);
}

TEST(SocketManager, TimerOfAnEntryTakenOnAnotherThreadEndsItself) {
    int other;
    {
        RecordingManager m;
        KSocket s("srv", nullptr, 119);
        s.SetReuseTimeout(30);
        int h = LiveHandle(&other);
        ASSERT_EQ(m.Release(&s, h, "srv", 119), 0);
        // The entry is taken on a second thread, while its timer was started on this one by
        // Release.
        std::thread([&] {
            int got = -1;
            EXPECT_EQ(m.Take("srv", 119, &got, true), 1);
            ::close(got);
        }).join();
    }  // the cache is gone; its timer still sits on this thread
    auto start = std::chrono::steady_clock::now();
    // A value of 0 or more means a timer is still pending on this thread. It is due within a
    // second, and its tick must end it without touching the destroyed cache.
    while (platform::MsUntilNextTimer() >= 0 &&
           std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
        platform::PumpMessages();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(platform::MsUntilNextTimer(), -1);
    ::close(other);
}
