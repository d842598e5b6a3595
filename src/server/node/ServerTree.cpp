// Building the server's own tree "QV".
#include "server/node/ServerNodeImpl.h"

#include "core/DataTypes.h"
#include "core/Logging.h"
#include "core/QVException.h"
#include "core/tree/DispatcherTreeLock.h"
#include "core/tree/NodeDef.h"
#include "core/tree/NodeProperty.h"
#include "core/tree/TreeEndpoints.h"
#include "server/server/ServerContext.h"

#include <vector>

namespace tarnix {
namespace impl {
namespace {

// Name and value pairs of help properties, applied in the given order to a new node.
typedef std::initializer_list<std::pair<const char*, NodeProperty>> Help;

// The node gets a plain name, its position among its siblings (`order`) and a type id. The
// returned pointer is what addChild gives back, which is the one to keep.
TreeNode::Ptr addNode(const TreeNode::Ptr& parent, const char* name, int32_t order, int32_t typeId, Help help) {
    auto node = std::make_shared<TreeNode>();
    applyNodeIdentity(*node, name, NodeNameKind::Plain, order, typeId);
    applyNodeHelp(*node, help);
    return TreeNode::addChild(parent, node);
}

// Any status other than QV_NO_ERROR throws. createTree then stops at that node, and tree_ stays
// unset because it is assigned last.
void addEndpoint(const std::shared_ptr<DispatcherTree>& tree, const TreeNode::Ptr& node, int32_t& id) {
    QV_STATUS status = DispatcherTreeAddEndpoint(tree, node, 0, &id);
    if (status != QV_NO_ERROR) QV_THROW(QVException(status));
}

// A function-local static, built once on first use and kept for the rest of the run. Value 0 means
// localhost only, and 1 means open to outside connections.
const std::vector<NodeValueListEntry>& openValues() {
    static const std::vector<NodeValueListEntry> table{
        {"server only listens to localhost", 0},
        {"server is open for connections from outside", 1},
    };
    return table;
}

}  // namespace

// Each node here gets its own type id, from 2 for QV up to 15 for CLOCKBASE. ABOUT, CONFIG and
// DEBUG get no endpoint because they only group other nodes; TREES gets one because it streams.
void ServerNodeImpl::createTree() {
    // Other threads see the whole tree at once or not at all.
    DispatcherTreeCreator creator(context_.treeRegistry(), TreeId::server(), outputFifo_, requestFifo_);
    const std::shared_ptr<DispatcherTree>& tree = creator.getTree();
    // Set before the tree gets any endpoint, so the tree is never reachable without the gate that
    // feeds its request FIFO.
    tree->requestGate = requestGate_;
    const TreeNode::Ptr& qv = creator.getNode();

    // The creator made a device root; QV is a node of its own kind.
    qv->properties().clear();
    applyNodeIdentity(*qv, "QV", NodeNameKind::Plain, 1, 2);
    applyNodeHelp(*qv, {{"short", "This node represents the instance of the qvServer your are connected to."}});
    // QV's name and order have just changed, so the registry root re-sorts its children to put QV
    // in place.
    context_.treeRegistry().root()->sortChildren();

    TreeNode::Ptr about =
        addNode(qv, "ABOUT", 1, 3, {{"short", "Node containing information about the server you are connected to."}});
    TreeNode::Ptr config =
        addNode(qv, "CONFIG", 2, 8, {{"short", "Configuration data of the current instance of the server."}});
    TreeNode::Ptr trees = addNode(
        qv, "TREES", 3, 11,
        {{"short", "Messages on tree changes."},
         {"detailed",
          "This node sends out a message every time a device is connected or disconnected or its tree has changed."},
         {"stream", "treechange"}});
    // TREES is an endpoint only so it can stream tree-change messages; it cannot be read.
    addEndpoint(tree, trees, ids_.trees);
    TreeNode::Ptr debug =
        addNode(qv, "DEBUG", 4, 12,
                {{"nolist", true}, {"short", "Nodes to control debugging and receive debug-information."}});

    addEndpoint(tree,
                addNode(about, "VERSION", 1, 4, {{"short", "The version of this program."}, {"read", "bytearray"}}),
                ids_.version);
    addEndpoint(tree,
                addNode(about, "REVISION", 2, 5, {{"short", "The revision of this program."}, {"read", "integer"}}),
                ids_.revision);
    addEndpoint(
        tree,
        addNode(about, "FWREVISION", 3, 6, {{"short", "The revision of the used firmware."}, {"read", "integer"}}),
        ids_.fwRevision);
    addEndpoint(tree,
                addNode(about, "COPYRIGHT", 4, 7,
                        {{"short", "The copyright string of this program."}, {"read", "bytearray"}}),
                ids_.copyright);

    // The node advertises the range 1024 to 65535 and the default 8005. Reads come from the
    // listener through ServerTreeReads.
    addEndpoint(tree,
                addNode(config, "PORT", 1, 9,
                        {{"short", "Configures the TCP/IP port on which the qvServer listens."},
                         {"read", "integer"},
                         {"write", "integer"},
                         {"from", int64_t(1024)},
                         {"to", int64_t(65535)},
                         {"default", int64_t(8005)}}),
                ids_.port);
    // The values entry lets clients show the two texts of openValues for 0 and 1.
    addEndpoint(tree,
                addNode(config, "OPEN", 2, 10,
                        {{"short",
                          "Configures whether the qvServer should be open for connections from outside the local "
                          "host."},
                         {"read", "integer"},
                         {"write", "integer"},
                         {"unit", "Boolean"},
                         {"default", int64_t(0)},
                         {"values", NodeValueList(openValues())}}),
                ids_.open);

    // The debug nodes: their ids and the OUT stream buffer stay with this
    // component.
    addEndpoint(tree,
                addNode(debug, "LEVEL", 1, 13,
                        {{"short", "Sets the level of debugging."},
                         {"nolist", true},
                         {"read", "integer"},
                         {"write", "integer"},
                         // What a write takes: 0 to 6 (above 6 becomes 6; a negative
                         // value is a control code that leaves the level), and the
                         // level a server starts at without the option "debug".
                         {"from", int64_t(logging::trace)},
                         {"to", int64_t(logging::status)},
                         {"default", int64_t(logging::kDefaultLogLevel)}}),
                ids_.level);
    addEndpoint(tree,
                addNode(debug, "OUT", 2, 14,
                        {{"short",
                          "Outputs debugging messages according to the level which has been set in the LEVEL node."},
                         {"nolist", true},
                         {"stream", "bytearray"}}),
                ids_.out);
    // Must follow the OUT endpoint's registration because it uses ids_.out. It gives OUT a stream
    // buffer of byte arrays.
    debugOutBuffer_ = DispatcherTreeBufferEndpoint(tree, ids_.out, DATATYPE_BYTEARRAY);

    addEndpoint(tree,
                addNode(qv, "CLOCKBASE", 5, 15,
                        {{"short", "Provides timebase value for the server nodes"}, {"read", "integer"}}),
                ids_.clockBase);

    // Reads of this tree need nothing of the server-node thread: sessions
    // answer them at once, unless that would pass answers or pushes queued
    // before them.
    reads_->ids = ids_;
    // The callback holds its own share of the reads object, so the object stays alive as long as
    // the tree keeps the callback.
    std::shared_ptr<const ServerTreeReads> reads = reads_;
    // The unnamed bool is ignored. Returning false hands the read to the request FIFO.
    tree->directRead = [reads](uint16_t sequenceTag, uint16_t sessionTag, int32_t id, bool,
                               const DispatcherTree::DirectReadAnswer& answer) {
        return reads->replyAtOnce(sequenceTag, sessionTag, id, answer);
    };
    // Assigned only once every endpoint and the direct-read hook are in place.
    tree_ = tree;
}

}  // namespace impl
}  // namespace tarnix
