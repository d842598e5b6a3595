#include "core/LogRateLimit.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <sstream>

namespace tarnix {
namespace logging {

namespace {

std::atomic<uint64_t> gEpoch{0};

// The sites with a count not told yet. Lock order: this list's mutex, then a
// site's.
struct PendingSites {
    Mutex mutex;
    std::vector<RateLimit*> sites QV_GUARDED_BY(mutex);
};

PendingSites& pendingSites() {
    static PendingSites pending;
    return pending;
}

void writeLine(RateLimit::Sink sink, const std::string& text) {
    if (sink.print) {
        const std::string line = text + "\n";
        std::fputs(line.c_str(), stdout);
    } else {
        pushRecord(sink.severity, text);
    }
}

}  // namespace

struct RateLimit::Pending {
    Sink sink;
    std::string text;
};

RateLimit::RateLimit(const char* file, int line) : file_(file), line_(line) {
    // The list is made before any site that may go on it, so that it is
    // destroyed after them: a site of static storage may leave it at exit.
    pendingSites();
}

RateLimit::~RateLimit() {
    // Only a site still on the list touches it (a site that lives to the
    // program's end has told its count by then).
    bool listed = false;
    {
        LockGuard<Mutex> lock(mutex_);
        listed = listed_;
    }
    if (!listed) return;
    PendingSites& pending = pendingSites();
    LockGuard<Mutex> lock(pending.mutex);
    pending.sites.erase(std::remove(pending.sites.begin(), pending.sites.end(), this), pending.sites.end());
}

void RateLimit::restartAll() { gEpoch.fetch_add(1, std::memory_order_relaxed); }

bool RateLimit::admit(Clock::time_point now, uint64_t& suppressed) { return admit(now, suppressed, Sink()); }

bool RateLimit::admit(Clock::time_point now, uint64_t& suppressed, Sink sink) {
    bool list = false;
    {
        LockGuard<Mutex> lock(mutex_);
        suppressed = 0;
        const uint64_t epoch = gEpoch.load(std::memory_order_relaxed);
        if (epoch != epoch_) {
            epoch_ = epoch;
            started_ = false;
            suppressed_ = 0;
        }
        if (!started_ || now - windowStart_ >= kWindow) {
            started_ = true;
            windowStart_ = now;
            written_ = 0;
        }
        if (written_ < kLinesPerWindow) {
            ++written_;
            suppressed = suppressed_;
            suppressed_ = 0;
            return true;
        }
        ++suppressed_;
        sink_ = sink;
        list = !listed_;
        listed_ = true;
    }
    // Listed after the site's own lock is let go: the report takes the list's first.
    if (list) {
        PendingSites& pending = pendingSites();
        LockGuard<Mutex> lock(pending.mutex);
        pending.sites.push_back(this);
    }
    return false;
}

bool RateLimit::takePending(Clock::time_point now, bool all, std::vector<Pending>& out) {
    LockGuard<Mutex> lock(mutex_);
    if (epoch_ != gEpoch.load(std::memory_order_relaxed)) suppressed_ = 0;
    if (suppressed_ != 0 && !all && now - windowStart_ < kWindow) return true;  // its window may still tell it
    if (suppressed_ != 0) out.push_back(Pending{sink_, suppressionText(suppressed_)});
    suppressed_ = 0;
    listed_ = false;
    return false;
}

void RateLimit::report(Clock::time_point now, bool all) {
    std::vector<Pending> lines;
    {
        PendingSites& pending = pendingSites();
        LockGuard<Mutex> lock(pending.mutex);
        auto& sites = pending.sites;
        sites.erase(std::remove_if(sites.begin(), sites.end(),
                                   [&](RateLimit* site) { return !site->takePending(now, all, lines); }),
                    sites.end());
    }
    // Written with no lock held: writing may log through a limited site.
    for (const Pending& line : lines) writeLine(line.sink, line.text);
}

void RateLimit::reportSuppressed(Clock::time_point now) { report(now, false); }

void RateLimit::reportAllSuppressed() { report(Clock::now(), true); }

std::string RateLimit::suppressionText(uint64_t suppressed) const {
    const char* slash = std::strrchr(file_, '/');
    std::ostringstream text;
    text << "Suppressed " << suppressed << " log lines from " << (slash ? slash + 1 : file_) << ":" << line_
         << " (more than " << kLinesPerWindow << " a second).";
    return text.str();
}

bool RateLimit::admitRecord(severity_level severity) {
    const Sink sink{false, severity};
    uint64_t suppressed = 0;
    if (!admit(Clock::now(), suppressed, sink)) return false;
    if (suppressed != 0) writeLine(sink, suppressionText(suppressed));
    return true;
}

bool RateLimit::admitPrint() {
    const Sink sink{true, error};
    uint64_t suppressed = 0;
    if (!admit(Clock::now(), suppressed, sink)) return false;
    if (suppressed != 0) writeLine(sink, suppressionText(suppressed));
    return true;
}

}  // namespace logging
}  // namespace tarnix
