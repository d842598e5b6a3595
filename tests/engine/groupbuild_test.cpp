/*
 * Tests for how discovery turns a scripted feature list into the device's node groups. A
 * ScriptedInstrument holds the list and answers the device's requests for it. Each pass() advances
 * the boot steps, and runDiscovery() drives them to the end. Most tests use the fixture's device;
 * tests that need a device to fail or to record what it sends build their own FakeDevice with
 * DeviceStateCreate and their own ScriptedInstrument. Outcomes are read from deviceChildren(), the
 * captured log, bootStep, initCounter, epNodes.awaitingCount and dev.initialized. The last tests
 * call LQ3ProcessFeature and getOrCreateGroup directly while holding a DispatcherTreeLocker.
 */
#include "ScriptedInstrument.h"

#include "core/LogCapture.h"
#include "core/QVException.h"
#include "core/tree/DispatcherTreeLock.h"
#include "core/tree/TreeNotices.h"
#include "engine/FeatureGroupBuild.h"
#include "engine/FeatureInitMap.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tarnix {
namespace {

using test::completeList;
using test::kAperture;
using test::ListBuilder;
using GroupBuildTest = test::DiscoveryFixture;

// The 19 child names of the device after a complete list, in the order deviceChildren() reports
// them. Every test that finishes a full build compares against this list, so adding a group means
// adding its name here in its place.
const std::vector<std::string> kFullDevice = {"CLOCKBASE", "SYSTEM",  "FEATURES", "STATUS",  "STATS",
                                              "RAW",       "DEMODS",  "OSCS",     "MODS",    "PLLS",
                                              "PIDS",      "SIGINS",  "SIGOUTS",  "SCOPES",  "DIOS",
                                              "AUXINS",    "AUXOUTS", "CPUS",     "KCTRLS"};

// Counts only log messages that equal the whole of message. Tests use it where the number of
// occurrences matters, not just whether the line appears.
int countOf(const test::LogCapture& log, const std::string& message) {
    const auto all = log.messages();
    return int(std::count(all.begin(), all.end(), message));
}

// True when a message starts with "Error in " and names LQ3ProcessFeature anywhere. rfind(..., 0)
// == 0 is a prefix test that never scans past position 0.
bool loggedErrorInProcessFeature(const test::LogCapture& log) {
    for (const auto& m : log.messages())
        if (m.rfind("Error in ", 0) == 0 && m.find("LQ3ProcessFeature") != std::string::npos) return true;
    return false;
}

// Delivers a list as the instrument would after the device has asked for it.
void deliverList(test::ScriptedInstrument& instrument, const ListBuilder& list) {
    // The list is loaded at kAperture and then delivered. The status of deliver is dropped here,
    // so callers read instrument.lastStatus instead.
    instrument.load(kAperture, list.aperture());
    instrument.deliver(kAperture, list.aperture()).ignore();
}

TEST_F(GroupBuildTest, FullListBuildsEveryGroupInFeatureOrderAndSortsTheRoots) {
    instrument.loadList(completeList());
    instrument.runDiscovery();
    // ASSERT rather than EXPECT, so the group checks below never run on a discovery that stopped
    // early.
    ASSERT_EQ(state().bootStep, BootStep::Done);
    EXPECT_EQ(deviceChildren(), kFullDevice);

    std::vector<int> built;
    // Records the typeId of each built group in nodeGroups order, which is build order, not the
    // sorted order of the tree's children.
    for (const auto& group : state().nodeGroups) built.push_back(group->typeId);
    // STATS and RAW come with the device; then the list's groups in processing order.
    const std::vector<int> expected = {45, 57, 26, 18, 169, 160, 180, 75, 78, 63, 133, 139, 173, 104, 84, 21, 150, 187};
    EXPECT_EQ(built, expected);
    EXPECT_EQ(state().cmd.dataAddress, test::kMailboxData) << "code 15 located the mailbox";
}

TEST_F(GroupBuildTest, RecordsThatNoRowTakesAreLoggedAsNotProcessed) {
    ListBuilder list = completeList();
    // A second code-3 record and an unknown code-20 record. Neither is taken by any row, so the
    // log gets exactly two "Not processed feature:" lines.
    list.record(3, {{0x02000000, 0, 0x100, 1}, {0x02001000, 0, 0x100, 2}}, "SECONDDM");
    list.raw(20, {1, 2, 3, 4}, "UNKNOWN!");
    instrument.loadList(list);
    test::LogCapture log;
    instrument.runDiscovery();
    EXPECT_EQ(countOf(log, "Not processed feature:"), 2);
    // Codes are logged as four hex digits. Code 3 prints as 0003 and code 20 prints as 0014.
    EXPECT_TRUE(log.contains("Code = 0003"));
    EXPECT_TRUE(log.contains("Name = 'SECONDDM' (Code=0003)"));
    EXPECT_TRUE(log.contains("Code = 0014"));
    EXPECT_TRUE(log.contains("Length = 20"));
    EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
    EXPECT_EQ(deviceChildren(), kFullDevice);
}

TEST_F(GroupBuildTest, GroupsWithLinkFunctionsExistWithoutTheirRecords) {
    // Only the SYSTEM (12) and FEATURES (17) records are given, yet DEMODS, PLLS, SIGOUTS and
    // AUXOUTS still appear, and DEMODS gets no children.
    instrument.loadList(ListBuilder()
                            .record(12, {{test::kSystemBlock, 0, 0x40, 1}})
                            .record(17, {{test::kFeaturesBlock, 0, 60, 1}}));
    instrument.runDiscovery();
    EXPECT_EQ(deviceChildren(), (std::vector<std::string>{"CLOCKBASE", "SYSTEM", "FEATURES", "STATS", "RAW", "DEMODS",
                                                          "PLLS", "SIGOUTS", "AUXOUTS"}));
    EXPECT_EQ(child("DEMODS")->childCount(), 0u);
}

TEST_F(GroupBuildTest, FailedRunIsRepeatedAndRebuildsWithoutDuplicates) {
    // SCOPES comes after FEATURES, whose value is asked for and arrives.
    ListBuilder bad = completeList(7);
    // Code 7 with a second block of 0x1000 bytes. The run fails in LQ3ProcessFeature after the
    // FEATURES value has been requested and received.
    bad.record(7, {{0x01016000, 0, 0x40, 1}, {0x01016100, 0, 0x1000, 2}});
    instrument.loadList(bad, 0, 0x40);
    test::LogCapture log;
    instrument.pass();
    instrument.pass();
    // Nothing is left awaiting, and the boot step stays at Build without announcing the device.
    EXPECT_EQ(state().epNodes.awaitingCount, 0u);
    EXPECT_TRUE(loggedErrorInProcessFeature(log));
    EXPECT_FALSE(log.contains("FEATURELIST_DONE!"));
    EXPECT_EQ(state().bootStep, BootStep::Build);
    EXPECT_FALSE(dev.initialized) << "a device is not announced from a list that failed";

    instrument.loadList(completeList(), 0, 0x40);
    // The clock moves on 400 ms between the failed run and the two passes that repeat it with a
    // good list.
    dev.advance(std::chrono::milliseconds(400));
    instrument.pass();
    instrument.pass();
    EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
    EXPECT_EQ(deviceChildren(), kFullDevice);
    // Exactly three FEATURES children and the plain kFullDevice list show that the first run's
    // partial groups were not built a second time.
    EXPECT_EQ(child("FEATURES")->childCount(), 3u);
    EXPECT_TRUE(dev.initialized);
    EXPECT_EQ(state().initCounter, 0);
}

TEST_F(GroupBuildTest, MalformedRecordsEndTheRunAndTheDeviceIsNotAnnounced) {
    struct Case {
        const char* what;
        ListBuilder list;
        const char* logLine;
    };
    // A case with a null logLine checks only the generic "Error in ... LQ3ProcessFeature" line.
    // The numbers in the others: 16 of 32 mailbox bytes; 0x10000000 = 268435456 instances against
    // a maximum of 65536; a 64-byte FEATURES block where 60 bytes are expected.
    const Case cases[] = {
        {"a mailbox record under 32 bytes", completeList(15).raw(15, std::vector<uint8_t>(16)),
         "The mailbox feature needs two register blocks (32 bytes), got 16."},
        {"a code-1 record with 3 bytes", completeList(1).raw(1, {1, 2, 3}), nullptr},
        {"a block count that is not a whole number of blocks", completeList(4).raw(4, std::vector<uint8_t>(20)),
         nullptr},
        {"an absurd instance count", completeList(4).record(4, {{0x01012000, 0, 4, 0x10000000}}),
         "Refusing a register block with 268435456 instances at 0x01012000 (maximum 65536)."},
        {"a FEATURES block of another size", completeList(17).record(17, {{test::kFeaturesBlock, 0, 64, 1}}),
         "FEATURES block refused: 1 instances of 64 bytes at 0x01001000 (one block of 60 bytes expected)."},
        {"a duplicate block address", completeList(4).record(4, {{test::kSystemBlock, 0, 0x10, 1}}), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new device for each case, so one case's failed run and its counters cannot carry over
        // into the next.
        test::FakeDevice device(99);
        ASSERT_EQ(DeviceStateCreate(device), QV_NO_ERROR);
        test::ScriptedInstrument script(device);
        script.loadList(c.list);
        test::LogCapture log;
        for (int i = 0; i < 3; ++i) script.pass();
        EXPECT_TRUE(loggedErrorInProcessFeature(log));
        if (c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
        EXPECT_EQ(device.state().bootStep, BootStep::Build);
        EXPECT_FALSE(device.initialized);
        // A positive initCounter means the device is still waiting on something, which is why it
        // is not announced.
        EXPECT_GT(device.state().initCounter, 0);
    }
}

TEST_F(GroupBuildTest, ShortRecordLengthKeepsDiscoveryInStep3) {
    ListBuilder list = completeList();
    // A code-7 record with no payload and stated length 8. The first pass returns
    // QV_BUFFER_TOO_SMALL and never leaves the List step.
    list.raw(7, {}, "SHORTLEN", 8);
    instrument.loadList(list);
    instrument.pass();
    EXPECT_EQ(instrument.lastStatus, QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(state().bootStep, BootStep::List);
    EXPECT_FALSE(dev.initialized);
}

TEST_F(GroupBuildTest, EmptyListInStep5BuildsOnlyTheLinkGroups) {
    instrument.loadList(ListBuilder());
    test::LogCapture log;
    instrument.pass();
    instrument.pass();
    EXPECT_EQ(state().bootStep, BootStep::List) << "without a SYSTEM record discovery waits in step 3";

    // Handed an empty list in step 5: nothing counted, nothing done.
    state().bootStep = BootStep::Build;
    const int counter = state().initCounter;
    deliverList(instrument, ListBuilder());
    EXPECT_EQ(instrument.lastStatus, QV_NO_ERROR);
    EXPECT_FALSE(log.contains("FEATURELIST_DONE!"));
    EXPECT_EQ(state().bootStep, BootStep::Build);
    EXPECT_EQ(state().initCounter, counter);
    EXPECT_EQ(deviceChildren(),
              (std::vector<std::string>{"CLOCKBASE", "STATS", "RAW", "DEMODS", "PLLS", "SIGOUTS", "AUXOUTS"}));
}

TEST_F(GroupBuildTest, LaterListsRebuildOnlyTheKCtrlGroup) {
    instrument.loadList(completeList());
    instrument.runDiscovery();
    // An extra pass after discovery; the ASSERT below requires the device to be announced before
    // the later list arrives.
    instrument.pass();
    ASSERT_TRUE(dev.initialized);
    const TreeNode::Ptr kctrls = child("KCTRLS");
    const TreeNode::Ptr system = child("SYSTEM");

    std::vector<uint8_t> codes;
    // The sink collects notice codes only while the later list is delivered. It is removed right
    // after, so no later notice is added to codes.
    dev.treeRegistry().setTreeNoticeSink([&](const TreeNode::Ptr&, uint8_t code) { codes.push_back(code); });
    test::LogCapture log;
    deliverList(instrument, ListBuilder()
                                .record(12, {{test::kSystemBlock, 0, 0x40, 1}})
                                .record(14, {{0x0101C000, 0, 0x20, 2}}));
    dev.treeRegistry().setTreeNoticeSink(nullptr);
    EXPECT_EQ(instrument.lastStatus, QV_NO_ERROR);
    // 12 prints as 000c. The SYSTEM record of a later list is logged as not processed.
    EXPECT_TRUE(log.contains("Code = 000c")) << "SYSTEM is not processed in the last step";
    EXPECT_TRUE(log.contains("FEATURELIST_DONE!"));
    // Exactly one CHANGED notice and no NEW or GONE. The same KCTRLS and SYSTEM node pointers
    // below confirm the groups were kept.
    EXPECT_EQ(codes, std::vector<uint8_t>{TREE_CHANGE_CHANGED});
    EXPECT_EQ(child("KCTRLS"), kctrls) << "rebuilt in place";
    EXPECT_EQ(child("SYSTEM"), system);
    EXPECT_EQ(deviceChildren(), kFullDevice);
}

TEST_F(GroupBuildTest, ADeviceFailureWhileTheGroupsAreBuiltEndsTheDevice) {
    // An instrument that stops taking data: the flush of a group's init fails.
    struct StalledDevice : test::FakeDevice {
        using test::FakeDevice::FakeDevice;
        // Every flush of the write queue throws, so the first group init that sends data fails.
        void sendWriteQueue() override { QV_THROW(QVDeviceException("Device does no more receive write data.")); }
    };
    StalledDevice device(98);
    ASSERT_EQ(DeviceStateCreate(device), QV_NO_ERROR);
    test::ScriptedInstrument script(device);
    script.loadList(completeList());
    try {
        script.runDiscovery();
        // Reached only if runDiscovery returned normally, meaning the device exception was caught
        // somewhere inside.
        FAIL() << "the failure was swallowed";
    } catch (const QVDeviceException& e) {
        EXPECT_STREQ(e.what(), "Device does no more receive write data.");
    }
}

TEST_F(GroupBuildTest, NothingIsSentWhileTheTreeIsLockedYetWhatTheBuildQueuedGoesOutInOrder) {
    // The tree locks are the ones that every other tree's requests need: the
    // send that a group's init asks for (the CPUs ask for their status area)
    // must not wait for the instrument while they are held.
    constexpr uint32_t kCpuStatus = 0x0101B400;
    struct WatchedDevice : test::FakeDevice {
        using test::FakeDevice::FakeDevice;
        void queueRequestData(uint32_t address, uint32_t length) override {
            // Only the 128-byte request at the CPU status address is named "status request". Any
            // other length at that address gets a different label, so it breaks the final
            // comparison.
            if (address == kCpuStatus) order.push_back(length == 128 ? "status request" : "other status request");
            test::FakeDevice::queueRequestData(address, length);
        }
        void sendWriteQueue() override {
            // Any send while the dispatcher tree lock is held adds an entry that the expected
            // order does not contain.
            if (DispatcherTreeLockHeld()) order.push_back("send under the tree lock");
            // "sent" is added only for the first send after the status request. Later sends find
            // "sent" last and add nothing.
            if (!order.empty() && order.back() == "status request") order.push_back("sent");
            test::FakeDevice::sendWriteQueue();
        }
        std::vector<std::string> order;
    };
    WatchedDevice device(97);
    ASSERT_EQ(DeviceStateCreate(device), QV_NO_ERROR);
    test::ScriptedInstrument script(device);
    script.loadList(completeList());
    script.runDiscovery();
    EXPECT_EQ(device.state().bootStep, BootStep::Done);
    // The exact sequence proves the status request was queued once and sent once, with no send
    // under the tree lock.
    EXPECT_EQ(device.order, (std::vector<std::string>{"status request", "sent"}));
}

TEST_F(GroupBuildTest, ProcessFeatureAppendsTheRowsGroupTypeId) {
    std::vector<int> ids;
    const std::vector<uint8_t> four = {1, 2, 3, 4};
    FeatureHeader header;
    header.name = "CODE....";
    header.code = 2;
    // Each successful call appends one id: 0 for codes 2, 1 and 20, then 75 for code 4. The 3-byte
    // code-1 call is refused and appends none.
    EXPECT_EQ(LQ3ProcessFeature(dev, header, four.data(), 4, ids), QV_NO_ERROR);
    header.code = 1;
    EXPECT_EQ(LQ3ProcessFeature(dev, header, four.data(), 3, ids), QV_BUFFER_TOO_SMALL);
    EXPECT_EQ(LQ3ProcessFeature(dev, header, four.data(), 4, ids), QV_NO_ERROR);
    header.code = 20;
    EXPECT_EQ(LQ3ProcessFeature(dev, header, four.data(), 4, ids), QV_NO_ERROR);
    header.code = 4;
    // ListBuilder makes a complete code-4 record with one block of four 0x10-byte instances.
    const std::vector<uint8_t> block = ListBuilder().record(4, {{0x01012000, 0, 0x10, 4}}).bytes;
    // Only the 16 bytes that follow the first 16 of the built record are passed as the code-4
    // data.
    EXPECT_EQ(LQ3ProcessFeature(dev, header, block.data() + 16, 16, ids), QV_NO_ERROR);
    EXPECT_EQ(ids, (std::vector<int>{0, 0, 0, 75})) << "a code without a row adds nothing";
}

TEST_F(GroupBuildTest, AGroupIsMadeOncePerDevice) {
    DispatcherTreeLocker lock(state().tree);
    const FeatureInitMapEntryPtr demods = FeatureInitMapFind(dev.featureInitMap(), 3);
    DeviceStateNodeGroup* first = nullptr;
    DeviceStateNodeGroup* second = nullptr;
    ASSERT_EQ(demods->getOrCreateGroup(dev, lock.getNode(), &first), QV_NO_ERROR);
    ASSERT_EQ(demods->getOrCreateGroup(dev, lock.getNode(), &second), QV_NO_ERROR);
    // The second call returns the group made by the first instead of adding another.
    EXPECT_EQ(first, second);
    int demodsNodes = 0;
    for (const auto& c : lock.getNode()->children()) demodsNodes += c->getName() == "DEMODS";
    EXPECT_EQ(demodsNodes, 1);

    // Pre-set to a non-null value so the check below proves that a code without a group overwrites
    // the output with null.
    DeviceStateNodeGroup* none = first;
    EXPECT_EQ(FeatureInitMapFind(dev.featureInitMap(), 15)->getOrCreateGroup(dev, lock.getNode(), &none), QV_VALUE_NOT_FOUND);
    EXPECT_EQ(none, nullptr);

    DeviceStateNodeGroup* kctrls = nullptr;
    ASSERT_EQ(FeatureInitMapFind(dev.featureInitMap(), 14)->getOrCreateGroup(dev, lock.getNode(), &kctrls), QV_NO_ERROR);
    const TreeNode::Ptr node = DeviceStateNodeGroupNode(*kctrls);
    EXPECT_EQ(node->getName(), "KCTRLS");
    EXPECT_EQ(node->nodeTypeId(), 187);
    // 19 is KCTRLS's position in kFullDevice, counted from 1.
    EXPECT_EQ(node->siblingOrder(), 19);
    EXPECT_EQ(node->properties().count("short"), 1u);
    EXPECT_EQ(node->properties().count("note"), 1u);
    EXPECT_EQ(node->properties().count("detailed"), 0u);
}

TEST_F(GroupBuildTest, EmptyingAGroupClosesTheBatchItWasWaitingFor) {
    DispatcherTreeLocker lock(state().tree);
    DeviceStateNodeGroup* features = nullptr;
    ASSERT_EQ(FeatureInitMapFind(dev.featureInitMap(), 17)->getOrCreateGroup(dev, lock.getNode(), &features), QV_NO_ERROR);
    // An endpoint under the FEATURES group. Requesting it raises initCounter to 1 because the
    // group's value is awaited.
    EPNodePtr ep = DeviceStateCreateEP<test::TestLeaf>(dev, features, features->node, 4, 0, -1, 0, 0, -1);
    ASSERT_EQ(DeviceStateRequestEP(dev, ep->epId), QV_NO_ERROR);
    ASSERT_EQ(state().initCounter, 1) << "the group's value is awaited";
    // Clearing the group drops its awaited endpoint and lowers initCounter, so the batch it was
    // waiting for can finish.
    ASSERT_EQ(DeviceStateNodeGroupClear(dev, *features), QV_NO_ERROR);
    EXPECT_EQ(state().epNodes.awaitingCount, 0u);
    EXPECT_EQ(state().initCounter, 0);
}

}  // namespace
}  // namespace tarnix
