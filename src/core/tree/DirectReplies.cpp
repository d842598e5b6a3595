/*
 * Wraps the calling thread's reply-watch state, reached through detail::replyWatch(). The
 * constructor starts a watch for one request's tags and the destructor ends it. In between, the
 * methods inspect the records the watch captured or pass them on, either through the registry's
 * deliverer, into a FIFO, or to a callback.
 */
#include "core/tree/DirectReplies.h"

#include "core/ValueRecord.h"
#include "core/fifo/QVFifo.h"
#include "core/tree/TreeRegistry.h"

#include <memory>

namespace tarnix {

DirectReplyCapture::DirectReplyCapture(uint16_t sequenceTag, uint16_t sessionTag, bool active) {
    detail::replyWatch().begin(sequenceTag, sessionTag, active);
}

DirectReplyCapture::~DirectReplyCapture() { detail::replyWatch().end(); }

bool DirectReplyCapture::replied() const { return detail::replyWatch().replied; }

bool DirectReplyCapture::captured() const { return !detail::replyWatch().captured.empty(); }

std::size_t DirectReplyCapture::capturedRecords() const { return detail::replyWatch().captured.size(); }

bool DirectReplyCapture::deliver(TreeRegistry& registry, const Endpoint* endpoint) {
    detail::ReplyWatchState& watch = detail::replyWatch();
    const std::shared_ptr<const DirectReplyDeliverer> deliverer = registry.directReplyDeliverer();
    if (!deliverer || !endpoint) return false;
    // A record is erased only after the deliverer accepts it. If delivery fails, the records not
    // yet sent stay captured in order, so queue or handOver can still pass them on.
    while (!watch.captured.empty()) {
        const std::vector<uint8_t>& record = watch.captured.front();
        if (!(*deliverer)(*endpoint, record.data(), uint32_t(record.size()))) return false;
        watch.captured.erase(watch.captured.begin());
    }
    return true;
}

bool DirectReplyCapture::queue(QVFifo& fifo) {
    detail::ReplyWatchState& watch = detail::replyWatch();
    bool all = true;
    for (const std::vector<uint8_t>& record : watch.captured) {
        FifoWriter writer(fifo, uint32_t(record.size()));
        if (!writer.isValid()) {
            all = false;
            continue;
        }
        writer.commit(record.data(), uint32_t(record.size()));
    }
    // Records that did not fit are cleared along with the written ones; the return value is the
    // only trace of them.
    watch.captured.clear();
    return all;
}

void DirectReplyCapture::handOver(const std::function<void(const uint8_t* record, uint32_t length)>& take) {
    detail::ReplyWatchState& watch = detail::replyWatch();
    std::vector<std::vector<uint8_t>> records;
    // Swapping the records out first empties the capture before any callback runs.
    records.swap(watch.captured);
    for (const std::vector<uint8_t>& record : records) take(record.data(), uint32_t(record.size()));
}

}  // namespace tarnix
