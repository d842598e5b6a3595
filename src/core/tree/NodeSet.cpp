#include "core/tree/NodeSet.h"

#include <algorithm>

namespace tarnix {

bool NodeSet::contains(const TreeNode::Ptr& node) const {
    if (nodes_.size() <= kScanned) return std::find(nodes_.begin(), nodes_.end(), node) != nodes_.end();
    return held_.count(node.get()) != 0;
}

bool NodeSet::insert(const TreeNode::Ptr& node) {
    if (contains(node)) return false;
    nodes_.push_back(node);
    if (nodes_.size() > kScanned) {
        if (held_.empty())
            for (const TreeNode::Ptr& held : nodes_) held_.insert(held.get());
        else
            held_.insert(node.get());
    }
    return true;
}

void NodeSet::swap(NodeSet& other) noexcept {
    nodes_.swap(other.nodes_);
    held_.swap(other.held_);
}

}  // namespace tarnix
