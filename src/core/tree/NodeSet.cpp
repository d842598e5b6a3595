/*
 * Tells whether a node is already held: sets of up to kScanned nodes are scanned, and larger ones
 * build a pointer index on their first look, which appendDistinct then keeps up to date.
 */
#include "core/tree/NodeSet.h"

#include <algorithm>

namespace tarnix {

bool NodeSet::contains(const TreeNode::Ptr& node) const {
    if (nodes_.size() <= kScanned) return std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end();
    // A size mismatch means the index was never built. For example, the seventeenth node was
    // appended while held_ was still empty, so held_ has 0 entries against 17 nodes.
    if (held_.size() != nodes_.size()) {
        held_.clear();
        held_.reserve(nodes_.size());
        for (const TreeNode::Ptr& held : nodes_) held_.insert(held.get());
    }
    return held_.count(node.get()) != 0;
}

bool NodeSet::insert(const TreeNode::Ptr& node) {
    if (contains(node)) return false;
    appendDistinct(node);
    return true;
}

void NodeSet::appendDistinct(const TreeNode::Ptr& node) {
    nodes_.push_back(node);
    if (!held_.empty()) held_.insert(node.get());
}

void NodeSet::swap(NodeSet& other) noexcept {
    nodes_.swap(other.nodes_);
    held_.swap(other.held_);
}

}  // namespace tarnix
