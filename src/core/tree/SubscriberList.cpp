/*
 * Keeps subscribers in the order they were added (order_), while index_ maps each client to its
 * place there, so a removal erases that place without walking the order.
 */
#include "core/tree/SubscriberList.h"

namespace tarnix {

bool SubscriberList::add(SessionClient* client) {
    if (contains(client)) return false;
    index_.emplace(client, order_.insert(order_.end(), client));
    return true;
}

bool SubscriberList::remove(SessionClient* client) {
    const auto found = index_.find(client);
    if (found == index_.end()) return false;
    // The order entry goes first, because found->second is the position held in the index entry
    // that is erased next.
    order_.erase(found->second);
    index_.erase(found);
    return true;
}

void SubscriberList::clear() {
    order_.clear();
    index_.clear();
}

}  // namespace tarnix
