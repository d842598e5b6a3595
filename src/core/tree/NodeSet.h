#pragma once
#include "core/tree/TreeNode.h"

#include <cstddef>
#include <unordered_set>
#include <vector>

namespace tarnix {

// The result of path resolution: tree nodes without duplicates, in the order
// in which the path named them. A wildcard names the children it matches in
// the order of the tree, the pieces of a path list come one after the other,
// and a node that several pieces name is held once, where it was named first.
// A request's answers follow this order, so a client's first value is its
// first node's.
class NodeSet {
public:
    typedef TreeNode::Ptr value_type;
    typedef std::vector<TreeNode::Ptr>::const_iterator const_iterator;
    typedef const_iterator iterator;

    // Appends the node unless the set holds it already; true when appended.
    bool insert(const TreeNode::Ptr& node);
    template <class Iterator>
    void insert(Iterator first, Iterator last) {
        for (; first != last; ++first) insert(*first);
    }
    // Appends a node that the set does not hold, as the caller knows (the
    // children of distinct nodes are distinct), without looking.
    void appendDistinct(const TreeNode::Ptr& node);

    const_iterator begin() const { return nodes_.begin(); }
    const_iterator end() const { return nodes_.end(); }
    std::size_t size() const { return nodes_.size(); }
    bool empty() const { return nodes_.empty(); }
    bool contains(const TreeNode::Ptr& node) const;
    void swap(NodeSet& other) noexcept;

private:
    // Up to this many nodes, whether one is held is found by a scan, which
    // costs less than hashing for the sets of most requests.
    static constexpr std::size_t kScanned = 16;

    std::vector<TreeNode::Ptr> nodes_;
    // The nodes, made at the first look into a set of more than kScanned:
    // empty until then, and kept whole once made.
    mutable std::unordered_set<const TreeNode*> held_;
};

}  // namespace tarnix
