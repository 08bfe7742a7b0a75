// The polkit question over one long-lived system-bus connection. sd-bus objects are not
// thread-safe, so the connection belongs to a thread of its own; the client threads hand their
// questions to it and wait for the answer.
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "helper/fileio.h"
#include "helper/polkit.h"
#include "helper/unix_socket.h"

namespace tarvik::helper::polkit {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kService = "org.freedesktop.PolicyKit1";
constexpr const char* kObject = "/org/freedesktop/PolicyKit1/Authority";
constexpr const char* kInterface = "org.freedesktop.PolicyKit1.Authority";
// How long a client waits beyond its question's own deadline for the bus thread to report it.
constexpr std::chrono::seconds kGrace{2};

// Sends what is still queued, then closes the connection and gives up the reference.
struct BusClose {
    void operator()(sd_bus* b) const { sd_bus_flush_close_unref(b); }
};
struct MessageUnref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
using Bus = std::unique_ptr<sd_bus, BusClose>;
using Message = std::unique_ptr<sd_bus_message, MessageUnref>;

// sd-bus returns negative errno values.
Error busFailure(std::string_view what, int r, const sd_bus_error* detail = nullptr) {
    std::string text(what);
    text += ": ";
    // The bus error's own name and message say more than the errno, which serves only when there
    // is no such detail.
    if (detail && sd_bus_error_is_set(detail)) {
        text += detail->name;
        if (detail->message) text.append(" (").append(detail->message).append(")");
    } else {
        text += errnoText(-r);
    }
    return makeError("polkit: " + text);
}

// One question, shared by the asking thread and the bus thread.
struct Question {
    // Set before the question is queued and not changed after that, so both threads read these
    // three without the lock.
    Subject subject;
    std::string action;
    Clock::time_point deadline;

    // Guards done and result.
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    Status result;

    void finish(Status s) {
        {
            std::lock_guard lock(mu);
            // The first result stands; a later one is ignored.
            if (done) return;
            done = true;
            result = std::move(s);
        }
        cv.notify_all();
    }
};

// Client threads put a question into waiting_, wake the bus thread and sleep on the question
// itself. The bus thread moves it to inFlight_ when it sends the call, and finish() hands the
// result back from a reply, a timeout or a lost connection. Shared ownership lets either side let
// go first: a client that gave up leaves a question that can still be finished.
class Authority {
  public:
    static Authority& instance() {
        static Authority a;
        return a;
    }

    ~Authority() {
        {
            std::lock_guard lock(mu_);
            stop_ = true;
        }
        // stop_ has to be set before the wake-up, or the thread could look, find nothing and sleep
        // again. The join keeps the members alive until run() has returned.
        wake();
        if (thread_.joinable()) thread_.join();
    }

    Status check(const Subject& subject, std::string_view action,
                 std::chrono::milliseconds timeout) {
        auto q = std::make_shared<Question>();
        q->subject = subject;
        q->action = std::string(action);
        // The clock starts here, so time spent in waiting_ counts against the timeout.
        q->deadline = Clock::now() + timeout;
        {
            std::lock_guard lock(mu_);
            if (auto err = startLocked()) return err;
            // Counts only questions not yet taken by the bus thread; those in flight have their
            // own limit.
            if (waiting_.size() >= kMaxWaiting) return makeError("polkit: too many questions");
            waiting_.push_back(q);
        }
        wake();
        std::unique_lock lock(q->mu);
        // With the default timeout this gives up after 25 + 2 = 27 seconds. The predicate also
        // covers an answer that came before the wait began.
        if (!q->cv.wait_until(lock, q->deadline + kGrace, [&] { return q->done; }))
            return makeError("polkit: CheckAuthorization: no answer in time");
        return q->result;
    }

  private:
    // What the reply callback gets as its userdata.
    struct InFlight {
        Authority* owner;
        std::shared_ptr<Question> question;
    };

    Authority() = default;

    // Call with mu_ held, so that two first questions cannot start two threads. The eventfd must
    // exist before the thread, which polls it. After a failure thread_ is still not joinable, and
    // the next question tries again.
    Status startLocked() {
        if (thread_.joinable()) return std::nullopt;
        wake_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!wake_) return makeError("polkit: eventfd: " + errnoText(errno));
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error& e) {
            return makeError(std::string("polkit: thread: ") + e.what());
        }
        return std::nullopt;
    }

    void wake() {
        if (!wake_) return;
        uint64_t one = 1;
        ssize_t put = ::write(wake_.get(), &one, sizeof one);  // a full counter wakes it too
        (void)put;
    }

    // Each pass takes new questions, sends them, handles what the bus has and then sleeps. Sending
    // happens outside mu_, so a slow connect does not block clients that are queueing.
    void run() {
        for (;;) {
            std::deque<std::shared_ptr<Question>> fresh;
            {
                std::lock_guard lock(mu_);
                if (stop_) break;
                // With 3 calls in flight and 2 questions waiting, one is taken and the other stays
                // queued.
                while (!waiting_.empty() && inFlight_.size() + fresh.size() < kMaxChecks) {
                    fresh.push_back(std::move(waiting_.front()));
                    waiting_.pop_front();
                }
            }
            for (auto& q : fresh) send(std::move(q));
            if (bus_) dispatch();
            waitForWork();
        }
        drop(makeError("polkit: shutting down"));
        bus_.reset();
        std::lock_guard lock(mu_);
        // Takes the question's lock while holding mu_. No path takes them the other way round, and
        // it must stay so.
        for (auto& q : waiting_) q->finish(makeError("polkit: shutting down"));
        waiting_.clear();
    }

    void send(std::shared_ptr<Question> q) {
        // Only the time left goes to the call; a question that used it all up in the queue is not
        // sent.
        const auto left = q->deadline - Clock::now();
        if (left <= Clock::duration::zero()) {
            q->finish(makeError("polkit: CheckAuthorization: no answer in time"));
            return;
        }
        if (!bus_ || sd_bus_is_open(bus_.get()) <= 0) {
            // Calls sent on the old connection can get no reply on a new one, so they fail before
            // it is replaced.
            drop(makeError("polkit: system bus: connection lost"));
            sd_bus* raw = nullptr;
            int r = sd_bus_open_system(&raw);
            bus_.reset(raw);
            if (r < 0) {
                // With no bus kept, the next question tries to connect again.
                bus_.reset();
                q->finish(busFailure("system bus", r));
                return;
            }
        }
        sd_bus_message* rawMsg = nullptr;
        int r = sd_bus_message_new_method_call(bus_.get(), &rawMsg, kService, kObject, kInterface,
                                               "CheckAuthorization");
        Message call(rawMsg);
        // The append call is variadic, so each argument must have exactly the width its type
        // letter names: u and i take 32 bits, t takes 64. The 3 is the number of entries in the
        // subject's dictionary, the first 0 that of the details.
        const uint32_t pid = static_cast<uint32_t>(q->subject.pid);
        const int32_t uid = static_cast<int32_t>(q->subject.uid);
        // subject (sa{sv}), action_id s, details a{ss}, flags u (0: no interaction),
        // cancellation_id s.
        if (r >= 0)
            r = sd_bus_message_append(call.get(), "(sa{sv})sa{ss}us", "unix-process", 3, "pid", "u",
                                      pid, "start-time", "t", q->subject.startTime, "uid", "i", uid,
                                      q->action.c_str(), 0, 0u, "");
        if (r < 0) {
            // A message that could not be built concerns this question alone; the connection
            // stays.
            q->finish(busFailure("request", r));
            return;
        }
        // Rounded up because sd-bus takes 0 as its default timeout: 300 ns left become 1
        // microsecond, not 0.
        auto usec = std::chrono::ceil<std::chrono::microseconds>(left).count();
        // Listed before the call, since the entry's address is what the callback receives.
        auto& slot = inFlight_.emplace_back(InFlight{this, q});
        // A floating slot: it lives with the bus, so a dropped bus takes it along uncalled.
        r = sd_bus_call_async(bus_.get(), nullptr, call.get(), onReply, &slot,
                              static_cast<uint64_t>(usec));
        if (r < 0) {
            // Removes this entry first, so that it keeps the precise error and the drop below
            // reaches only the others.
            finishInFlight(&slot, busFailure("CheckAuthorization", r));
            bus_.reset();  // a connection that cannot send is of no more use
            drop(makeError("polkit: system bus: connection lost"));
        }
    }

    static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* slot = static_cast<InFlight*>(userdata);
        // The entry is erased in here; slot must not be used afterwards.
        slot->owner->finishInFlight(slot, answer(m));
        return 0;
    }

    static Status answer(sd_bus_message* m) {
        // A call that timed out arrives here too, as an error reply made by sd-bus.
        if (sd_bus_message_is_method_error(m, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(m);
            return busFailure("CheckAuthorization", -sd_bus_message_get_errno(m), e);
        }
        // sd-bus stores a boolean as an int, so a bool would be too small.
        int authorized = 0;
        int challenge = 0;
        int r = sd_bus_message_enter_container(m, 'r', "bba{ss}");
        if (r > 0) r = sd_bus_message_read(m, "bb", &authorized, &challenge);
        // 0 means the message ended early. It carries no errno, so one is supplied for the text.
        if (r <= 0) return busFailure("reply", r == 0 ? -EBADMSG : r);
        if (authorized) return std::nullopt;
        return makeError(challenge ? "polkit: authentication required" : "polkit: not authorized");
    }

    void finishInFlight(InFlight* slot, Status result) {
        // Found by address, as the callback knows nothing else about the entry. The list holds at
        // most kMaxChecks of them.
        auto it = std::find_if(inFlight_.begin(), inFlight_.end(),
                               [slot](const InFlight& f) { return &f == slot; });
        if (it == inFlight_.end()) return;
        it->question->finish(std::move(result));
        inFlight_.erase(it);
    }

    // Runs what the bus has for us: answers, timeouts, the end of the connection.
    void dispatch() {
        int r;
        do {
            // Handles one step per call and returns 0 when nothing is left. onReply runs inside it
            // and may erase entries from inFlight_.
            r = sd_bus_process(bus_.get(), nullptr);
        } while (r > 0);
        if (r < 0 || sd_bus_is_open(bus_.get()) <= 0) {
            // Questions still open have no answer coming; the next one connects afresh.
            bus_.reset();
            drop(busFailure("CheckAuthorization", r < 0 ? r : -ECONNRESET));
        }
    }

    // Fails every question sent on a connection that is gone.
    void drop(const Error& why) {
        for (auto& f : inFlight_) f.question->finish(why);
        // The connection must not be processed after this: its pending calls still carry the
        // addresses of the erased entries.
        inFlight_.clear();
    }

    void waitForWork() {
        pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {-1, 0, 0}};
        // No time limit: without a bus timeout only an event ends the sleep.
        int timeout = -1;
        if (bus_) {
            fds[1].fd = sd_bus_get_fd(bus_.get());
            int events = sd_bus_get_events(bus_.get());
            // A negative value is an error, not a set of events. With 0, poll still reports a
            // hang-up.
            fds[1].events = static_cast<short>(events > 0 ? events : 0);
            uint64_t until = 0;
            // An absolute time in microseconds on the monotonic clock; UINT64_MAX stands for no
            // timeout.
            if (sd_bus_get_timeout(bus_.get(), &until) > 0 && until != UINT64_MAX) {
                timespec now{};
                ::clock_gettime(CLOCK_MONOTONIC, &now);
                uint64_t nowUsec = static_cast<uint64_t>(now.tv_sec) * 1000000 +
                                   static_cast<uint64_t>(now.tv_nsec) / 1000;
                // Rounded up so that poll does not return just before the timeout is due: 1500
                // microseconds become 2 ms. A time already past gives 0.
                uint64_t ms = until > nowUsec ? (until - nowUsec + 999) / 1000 : 0;
                // The cap keeps the value within an int; waking early only costs one more pass of
                // the loop.
                timeout = static_cast<int>(std::min<uint64_t>(ms, 60000));
            }
        }
        int n = ::poll(fds, bus_ ? 2 : 1, timeout);
        if (n > 0 && (fds[0].revents & POLLIN)) {
            uint64_t count;
            // Left unread, the counter would make every later poll return at once.
            ssize_t got = ::read(wake_.get(), &count, sizeof count);  // resets the counter
            (void)got;
        }
    }

    std::mutex mu_;  // stop_, waiting_, thread_ start
    bool stop_ = false;
    std::deque<std::shared_ptr<Question>> waiting_;
    UniqueFd wake_;
    std::thread thread_;

    // The bus thread's own.
    Bus bus_;
    // A list, because erasing one entry leaves the addresses of the others, held by sd-bus, valid.
    std::list<InFlight> inFlight_;
};

}  // namespace

// Blocks the calling thread until the answer or the time limit. The first call creates the shared
// instance and starts its thread.
Status checkAuthorization(const Subject& subject, std::string_view action,
                          std::chrono::milliseconds timeout) {
    return Authority::instance().check(subject, action, timeout);
}

}  // namespace tarvik::helper::polkit
