/*
 * Keeps the dispatcher's per-protocol feeds for each streamed endpoint and each subscribed
 * session's reader on them. match compares the subscriber list with the readers it holds: it
 * detaches readers that no longer match, attaches new ones, and drops feeds left without readers.
 * The parked helpers report or flush entries the feeds parked. StreamFeeds keys EndpointFeeds by
 * endpoint address and rebuilds an entry whose endpoint has died.
 */
#include "server/dispatcher/StreamFeeds.h"

#include "core/tree/Endpoint.h"
#include "core/tree/SessionClient.h"

#include <algorithm>
#include <unordered_set>

namespace tarnix {

EndpointFeeds::~EndpointFeeds() {
    for (const std::shared_ptr<StreamFeed>& feed : feeds_)
        if (feed) feed->detachAll();
}

namespace {

// A session's reader of one protocol's feed.
uint64_t readerKey(uint64_t session, uint32_t type) { return session * kInterfaceTypeCount + type; }

}  // namespace

void EndpointFeeds::match(const std::vector<Subscriber>& subscribers, std::pair<uint64_t, uint64_t> version) {
    std::unordered_set<uint64_t> current;
    current.reserve(subscribers.size());
    for (const Subscriber& s : subscribers) current.insert(readerKey(s.client->serial, s.type));
    // Readers of sessions gone, unsubscribed or switched to another protocol
    // end; the others close up in one sweep, however many of a crowd left.
    std::unordered_set<uint64_t> known;
    known.reserve(readers_.size());
    // Survivors go into `known`, so the loop below leaves their readers alone.
    readers_.erase(std::remove_if(readers_.begin(), readers_.end(),
                                  [&](const Reader& reader) {
                                      const uint64_t key = readerKey(reader.session, reader.type);
                                      if (current.count(key) != 0) {
                                          known.insert(key);
                                          return false;
                                      }
                                      feeds_[reader.type]->detach(reader.reader);
                                      return true;
                                  }),
                   readers_.end());
    for (const Subscriber& s : subscribers) {
        // A subscriber is skipped if it already has a reader, its type has no slot, or its session
        // has no context to hand a reader to.
        if (known.count(readerKey(s.client->serial, s.type)) != 0 || s.type >= feeds_.size() || !s.client->context)
            continue;
        std::shared_ptr<StreamFeed>& feed = feeds_[s.type];
        if (!feed) {
            const std::shared_ptr<Endpoint> endpoint = endpoint_.lock();
            // Feeds are made on first need; a dead endpoint yields an empty path.
            feed = std::make_shared<StreamFeed>(StreamFeeds::feedCapacity(s.type), StreamFeed::kDefaultSlots,
                                                endpoint ? endpoint->path : std::string());
        }
        std::shared_ptr<StreamFeedReader> reader = feed->attach(s.type);
        readers_.push_back(Reader{s.client->serial, s.type, reader});
        // A duplicate subscriber entry later in the list then gets no second reader.
        known.insert(readerKey(s.client->serial, s.type));
        s.client->context->attachStream(std::move(reader));
    }
    // This also drops feeds whose last readers were detached above.
    for (std::shared_ptr<StreamFeed>& feed : feeds_)
        if (feed && feed->readerCount() == 0) feed.reset();
    subscribers_ = subscribers;
    matched_ = version;
}

bool EndpointFeeds::appendParked() {
    // Every feed is tried, even after one still has entries parked.
    bool done = true;
    for (const std::shared_ptr<StreamFeed>& feed : feeds_)
        if (feed && !feed->appendParked()) done = false;
    return done;
}

bool EndpointFeeds::parked() const {
    return std::any_of(feeds_.begin(), feeds_.end(),
                       [](const std::shared_ptr<StreamFeed>& feed) { return feed && feed->parked(); });
}

void EndpointFeeds::collectParked(std::vector<std::shared_ptr<StreamFeed>>& out) const {
    for (const std::shared_ptr<StreamFeed>& feed : feeds_)
        if (feed && feed->parked()) out.push_back(feed);
}

EndpointFeeds& StreamFeeds::of(const std::shared_ptr<Endpoint>& endpoint) {
    // An unknown address inserts an empty pointer, which the check below fills.
    std::unique_ptr<EndpointFeeds>& feeds = feeds_[endpoint.get()];
    // An endpoint at the address of one that is gone starts afresh.
    if (!feeds || !feeds->belongsTo(*endpoint)) feeds.reset(new EndpointFeeds(endpoint));
    return *feeds;
}

void StreamFeeds::prune() {
    for (auto it = feeds_.begin(); it != feeds_.end();) {
        // Entries whose endpoint is gone are erased.
        if (it->second->expired())
            it = feeds_.erase(it);
        else
            ++it;
    }
}

}  // namespace tarnix
