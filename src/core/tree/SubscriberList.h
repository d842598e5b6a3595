#pragma once
#include <cstddef>
#include <list>
#include <unordered_map>

namespace tarnix {

struct SessionClient;

// The sessions subscribed to one endpoint, in subscription order, each once.
// Adding, finding and removing a session cost the same for a crowd of
// subscribers as for a few, so that a crowd that leaves costs each leaving
// session its own subscriptions only. Not owned.
class SubscriberList {
public:
    typedef std::list<SessionClient*>::const_iterator const_iterator;

    SubscriberList() = default;
    SubscriberList(const SubscriberList&) = delete;
    SubscriberList& operator=(const SubscriberList&) = delete;

    // Appends the session unless it is listed: true when it was appended.
    bool add(SessionClient* client);
    // True when the session was listed (and is no more).
    bool remove(SessionClient* client);
    bool contains(SessionClient* client) const { return index_.count(client) != 0; }
    void clear();

    std::size_t size() const { return order_.size(); }
    bool empty() const { return order_.empty(); }
    const_iterator begin() const { return order_.begin(); }
    const_iterator end() const { return order_.end(); }
    // The sessions in subscription order.
    const std::list<SessionClient*>& inOrder() const { return order_; }

private:
    std::list<SessionClient*> order_;
    std::unordered_map<SessionClient*, std::list<SessionClient*>::iterator> index_;
};

}  // namespace tarnix
