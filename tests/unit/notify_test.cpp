// SPDX-License-Identifier: MIT
// The daemon's own notification sender against libsystemd's sd_notify: the
// same messages, sent to the same socket, must arrive as the same datagrams,
// with the same sender credentials.
#include "notify.h"
#include "waits.h"

#include <glib.h>
#include <gtest/gtest.h>

#include <systemd/sd-daemon.h>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

using durudur::notifier;

namespace {

// One datagram as the service manager receives it.
struct datagram {
    std::string bytes;
    uid_t uid;
    gid_t gid;
};

// A listening datagram socket bound at NOTIFY_SOCKET's value `address`,
// which asks for the senders' credentials.
class Listener {
  public:
    explicit Listener(const std::string &address) : address_(address)
    {
        fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un sa{};
        sa.sun_family = AF_UNIX;
        address.copy(sa.sun_path, address.size());
        socklen_t length = offsetof(sockaddr_un, sun_path) + address.size();
        if (address[0] == '@')
            sa.sun_path[0] = '\0';
        else
            unlink(address.c_str());
        int on = 1;
        setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
        bound_ = bind(fd_, reinterpret_cast<sockaddr *>(&sa), length) == 0;
    }
    ~Listener()
    {
        close(fd_);
        if (address_[0] == '/')
            unlink(address_.c_str());
    }
    bool bound() const
    {
        return bound_;
    }

    // The next datagram, or none within a second.
    bool receive(datagram *d)
    {
        timeval timeout = {1, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        std::vector<char> buffer(size_t{64} * 1024);
        iovec data = {buffer.data(), buffer.size()};
        union {
            char buffer[CMSG_SPACE(sizeof(ucred))];
            cmsghdr align;
        } control{};
        msghdr msg{};
        msg.msg_iov = &data;
        msg.msg_iovlen = 1;
        msg.msg_control = control.buffer;
        msg.msg_controllen = sizeof control.buffer;
        ssize_t got = recvmsg(fd_, &msg, 0);
        if (got < 0)
            return false;
        d->bytes.assign(buffer.data(), static_cast<size_t>(got));
        for (cmsghdr *c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
                ucred credentials;
                memcpy(&credentials, CMSG_DATA(c), sizeof credentials);
                d->uid = credentials.uid;
                d->gid = credentials.gid;
            }
        }
        return true;
    }

    // The next datagram if one waits now.
    bool receive_now(datagram *d)
    {
        char buffer[16384];
        ssize_t got = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
        if (got < 0)
            return false;
        d->bytes.assign(buffer, static_cast<size_t>(got));
        return true;
    }

  private:
    std::string address_;
    int fd_ = -1;
    bool bound_ = false;
};

const std::vector<std::string> &messages()
{
    static const std::vector<std::string> m = {
        "READY=1",
        "STATUS=Waiting for /usr/lib/ombrel/w\\x0aREADY=1\\x0a.so to become ready",
        "RELOADING=1\nMONOTONIC_USEC=1234567890",
        "STOPPING=1",
        "WATCHDOG=1",
        "STATUS=" + std::string(8000, 'x'),
    };
    return m;
}

// Sends every message through both senders; expects identical datagrams.
void expect_same_datagrams(const std::string &address)
{
    Listener listener(address);
    ASSERT_TRUE(listener.bound()) << address;
    setenv("NOTIFY_SOCKET", address.c_str(), 1);
    notifier own;
    durudur::notifier_open(&own, address.c_str());
    ASSERT_GE(own.fd, 0);
    for (const auto &message : messages()) {
        SCOPED_TRACE(message.substr(0, 40));
        datagram theirs{}, ours{};
        ASSERT_GT(sd_notify(0, message.c_str()), 0);
        ASSERT_TRUE(listener.receive(&theirs));
        durudur::notifier_send(&own, message.c_str());
        ASSERT_TRUE(listener.receive(&ours));
        EXPECT_EQ(ours.bytes, theirs.bytes);
        EXPECT_EQ(ours.bytes, message);
        EXPECT_EQ(ours.uid, theirs.uid);
        EXPECT_EQ(ours.gid, theirs.gid);
    }
    durudur::notifier_close(&own);
    EXPECT_EQ(own.fd, -1);
    EXPECT_STREQ(getenv("NOTIFY_SOCKET"), address.c_str()) << "the environment stays";
    unsetenv("NOTIFY_SOCKET");
}

std::string socket_path()
{
    return std::string(g_get_tmp_dir()) + "/durudur-notify-" + std::to_string(getpid());
}

TEST(Notifier, SendsWhatSdNotifySendsToAPathSocket)
{
    expect_same_datagrams(socket_path());
}

TEST(Notifier, SendsWhatSdNotifySendsToAnAbstractSocket)
{
    expect_same_datagrams("@durudur-notify-" + std::to_string(getpid()));
}

// With real and effective ids apart (a set-user-ID start, say), both senders
// name the real ids.
TEST(Notifier, NamesTheRealIdsWhenTheEffectiveOnesDiffer)
{
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to change the effective ids";
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // A fresh process: gtest's assertions only report through the exit.
        std::string address = "@durudur-notify-ids-" + std::to_string(getpid());
        Listener listener(address);
        if (!listener.bound() || setresgid(0, 65534, 0) != 0 || setresuid(0, 65534, 0) != 0)
            _exit(2);
        setenv("NOTIFY_SOCKET", address.c_str(), 1);
        notifier own;
        durudur::notifier_open(&own, address.c_str());
        datagram theirs{}, ours{};
        sd_notify(0, "READY=1");
        durudur::notifier_send(&own, "READY=1");
        bool same = listener.receive(&theirs) && listener.receive(&ours) &&
                    ours.bytes == theirs.bytes && ours.uid == 0 && theirs.uid == 0 &&
                    ours.gid == 0 && theirs.gid == 0;
        _exit(same ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the datagrams or the ids differ; 2: no set-up";
}

// Where sd_notify does nothing, neither does the sender: no socket is made.
TEST(Notifier, IsSilentWithoutAUsableAddress)
{
    for (const char *address :
         {static_cast<const char *>(nullptr), "", "@", "relative/path", "/", "vsock:2:1234"}) {
        notifier own;
        durudur::notifier_open(&own, address);
        EXPECT_EQ(own.fd, -1) << (address != nullptr ? address : "(unset)");
        durudur::notifier_send(&own, "READY=1"); // and sending is harmless
    }
    std::string too_long = "/" + std::string(sizeof(sockaddr_un::sun_path), 'x');
    notifier own;
    durudur::notifier_open(&own, too_long.c_str());
    EXPECT_EQ(own.fd, -1);

    // A socket nobody listens on: sends fail quietly.
    durudur::notifier_open(&own, (socket_path() + "-missing").c_str());
    durudur::notifier_send(&own, "READY=1");
    durudur::notifier_close(&own);
}

struct watchdog_case {
    const char *usec, *pid;
    guint64 expected;
};

// ---- a receiver that pauses, resumes and binds anew ----

// Everything the listener holds now, in order, without waiting.
std::vector<std::string> drain(Listener &listener)
{
    std::vector<std::string> got;
    datagram d{};
    while (listener.receive_now(&d))
        got.push_back(d.bytes);
    return got;
}

// Lets the default main context dispatch whatever is ready (the sender's
// writable watch) until nothing is.
void dispatch_ready()
{
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

// A receiver that stops reading while the daemon sends: its queue fills
// (ten datagrams by default), then the sender's own queue keeps what
// carries state (of the reloads it never sent, the last) and the latest
// ping and status. It resumes, pauses again and resumes again: each time,
// what waited comes in order and nothing is sent ahead of what waits.
TEST(Notifier, APausingReceiverGetsEveryStateInOrderAndTheLatestStatus)
{
    std::string address = socket_path();
    Listener listener(address);
    ASSERT_TRUE(listener.bound());
    notifier n;
    durudur::notifier_open(&n, address.c_str());
    ASSERT_GE(n.fd, 0);

    std::vector<std::string> expected;
    for (int round = 0; round < 2; round++) {
        std::string tag = std::to_string(round);
        std::vector<std::string> sent;
        for (int i = 0; i < 20; i++)
            sent.push_back("STATUS=Waiting " + tag + "." + std::to_string(i));
        sent.push_back("READY=1");
        for (int i = 0; i < 200; i++)
            sent.push_back("WATCHDOG=1");
        // Reloads, with a status between them, which changes nothing.
        for (int i = 0; i < 30; i++) {
            sent.push_back("RELOADING=1\nMONOTONIC_USEC=" + tag + std::to_string(i));
            sent.push_back("READY=1");
            sent.push_back("STATUS=Reloaded " + tag + "." + std::to_string(i));
        }
        sent.push_back("STATUS=Running " + tag);
        for (const auto &m : sent)
            durudur::notifier_send(&n, m.c_str());
        EXPECT_NE(n.watch, 0u) << "a full receiver leaves messages waiting";

        // What the kernel took, then what waited: the first ten as sent,
        // then the state messages in order, one ping, the last status.
        std::vector<std::string> got = drain(listener);
        // The receiver has room again, but what waits goes first.
        sent.push_back("EXTENDED=" + tag);
        durudur::notifier_send(&n, sent.back().c_str());
        for (int pass = 0; pass < 100 && n.watch != 0; pass++) {
            dispatch_ready();
            std::vector<std::string> more = drain(listener);
            got.insert(got.end(), more.begin(), more.end());
        }
        EXPECT_EQ(n.watch, 0u) << "the watch goes once all is sent";
        // The kernel's share is as sent (how many it takes is its own
        // setting: ten or eleven here).
        size_t taken = 0;
        while (taken < got.size() && got[taken] == sent[taken] && got[taken] != "READY=1")
            taken++;
        ASSERT_GE(taken, 10u);
        std::vector<std::string> state, tail(got.begin() + static_cast<long>(taken), got.end());
        for (const auto &m : tail)
            if (m != "WATCHDOG=1" && m.rfind("STATUS=", 0) != 0)
                state.push_back(m);
        // Every state in order, but of the reloads that never went out
        // only the last, begun and ended: each gave way to the next.
        EXPECT_EQ(state,
                  (std::vector<std::string>{"READY=1", "RELOADING=1\nMONOTONIC_USEC=" + tag + "29",
                                            "READY=1", "EXTENDED=" + tag}));
        EXPECT_EQ(std::count(tail.begin(), tail.end(), "WATCHDOG=1"), 1);
        std::vector<std::string> statuses;
        std::copy_if(tail.begin(), tail.end(), std::back_inserter(statuses),
                     [](const std::string &m) { return m.rfind("STATUS=", 0) == 0; });
        EXPECT_EQ(statuses, std::vector<std::string>{"STATUS=Running " + tag});
        // Sent now, nothing waits: it goes straight out.
        durudur::notifier_send(&n, "STATUS=between");
        EXPECT_EQ(drain(listener), std::vector<std::string>{"STATUS=between"});
    }
    durudur::notifier_close(&n);
}

// At the end, what still waits for a receiver that is slow, not gone, is
// given its time to go out: the close waits for room, and the receiver
// that reads only once the close has begun to wait gets every message.
TEST(Notifier, ASlowReceiverStillGetsWhatWaitsAtTheEnd)
{
    std::string address = socket_path();
    Listener listener(address);
    ASSERT_TRUE(listener.bound());
    notifier n;
    durudur::notifier_open(&n, address.c_str());
    std::vector<std::string> sent;
    for (int i = 0; i < 30; i++) {
        sent.push_back("X_STATE=" + std::to_string(i));
        durudur::notifier_send(&n, sent.back().c_str());
    }
    ASSERT_NE(n.watch, 0u) << "the receiver took everything at once";
    std::atomic<pid_t> closer{0};
    std::thread closing([&] {
        closer = static_cast<pid_t>(syscall(SYS_gettid));
        durudur::notifier_close(&n);
    });
    auto polling = [&] {
        return closer != 0 && waits_in_poll("/proc/self/task/" + std::to_string(closer.load()));
    };
    gint64 deadline = g_get_monotonic_time() + 10 * G_TIME_SPAN_SECOND;
    while (!polling() && g_get_monotonic_time() < deadline)
        g_usleep(1000);
    EXPECT_TRUE(polling()) << "the close did not wait for room";
    // Later than a hurried close would wait, far sooner than it may.
    g_usleep(100 * G_TIME_SPAN_MILLISECOND);
    std::vector<std::string> got;
    datagram d{};
    while (got.size() < sent.size() && listener.receive(&d))
        got.push_back(d.bytes);
    closing.join();
    EXPECT_EQ(got, sent);
}

// A receiver that closes its socket and binds a new one at the same path
// is reached again, with the message that found the old one gone.
TEST(Notifier, AReceiverThatBindsAnewIsReachedAgain)
{
    std::string address = socket_path();
    notifier n;
    {
        Listener first(address);
        ASSERT_TRUE(first.bound());
        durudur::notifier_open(&n, address.c_str());
        durudur::notifier_send(&n, "READY=1");
        EXPECT_EQ(drain(first), std::vector<std::string>{"READY=1"});
    }
    Listener second(address);
    ASSERT_TRUE(second.bound());
    for (const char *m : {"RELOADING=1", "READY=1", "STOPPING=1"})
        durudur::notifier_send(&n, m);
    EXPECT_EQ(drain(second), (std::vector<std::string>{"RELOADING=1", "READY=1", "STOPPING=1"}));
    durudur::notifier_close(&n);
}

TEST(Watchdog, IntervalOnlyWhenAskedOfThisProcess)
{
    const pid_t self = 4242;
    const watchdog_case cases[] = {
        {nullptr, nullptr, 0},
        {"30000000", nullptr, 30000000},
        {"30000000", "4242", 30000000},
        {"30000000", "4243", 0},
        {"30000000", "42x", 0},
        {"30000000", "", 0},
        {"0", nullptr, 0},
        {"-5", nullptr, 0},
        {"5s", nullptr, 0},
        {"", nullptr, 0},
        {" 5", nullptr, 0},
        {"18446744073709551616", nullptr, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(durudur::watchdog_usec(c.usec, c.pid, self), c.expected)
            << (c.usec != nullptr ? c.usec : "(unset)") << " for "
            << (c.pid != nullptr ? c.pid : "(any)");
}

TEST(Decimal, DigitsWithoutPrintf)
{
    for (guint64 value : {guint64{0}, guint64{7}, guint64{10}, guint64{1234567890}, G_MAXUINT64}) {
        GString *out = g_string_new("x=");
        durudur::append_decimal(out, value);
        EXPECT_EQ(std::string(out->str), "x=" + std::to_string(value));
        g_string_free(out, TRUE);
    }
}

} // namespace
