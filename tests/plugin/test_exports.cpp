// The five exports and the frame of UDMMain64: results of the small exports,
// status codes, which blocks each stage needs, and that every lock a call
// takes is released before it returns.
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "plugin_fixture.h"

namespace {

using namespace plugin_test;

// Calls the plug-in's entry points with good, missing and unusable arguments and compares status,
// buffers, lock counts and host records with what was there before. Most tests build an Instance,
// bring it to a working state with prepare(), break one thing, snapshot the blocks with
// block_bytes() and then make the call under test. Calls through Instance use the instance's own
// handles and get the fixture's lock check; calls through host().main64 let a test pass other
// handles or null pointers, so those tests check the locks themselves. The callbacks belong to the
// one shared host, so a test that swaps them relies on the fixture to put them back.
class ExportsTest : public HostTest {};

// A second pair of callbacks, to show which pair the plug-in uses.
std::vector<std::string> g_other_messages;
// The callbacks are plain functions and carry no state of their own, so their records are globals.
// They outlive a test, so the test that uses them clears both before it installs the pair.
int g_other_service_calls = 0;

// Joins severity and text with one blank, so a single string comparison checks both: severity 2
// and the text "OTHER: ..." are stored as "2 OTHER: ...".
int32_t other_message(int32_t severity, const char* text) {
    g_other_messages.push_back(std::to_string(severity) + " " + text);
    return 0;
}

// Counts every request, whatever its code, so an expected count of 1 also rules out any other
// service call. The name "OTHER" differs from the host's "D1", so the message text itself shows
// which service callback supplied it.
int32_t other_service(int32_t code, void* a1, void*, void*) {
    ++g_other_service_calls;
    if (code == UDM_SERVICE_INSTANCE_NAME) std::strcpy(static_cast<char*>(a1), "OTHER");
    return 1;
}

// 34 values and a trailing comma: 35 items, so Init sends a message.
std::string corrupt_list() { return join(default_items()) + ","; }

TEST_F(ExportsTest, GetPlugInWritesLowBitsOfUdmInitAndVersionIsTwo) {
    // A value that is neither 0 nor a likely address, so a result that is never written fails the
    // comparison below.
    std::int32_t low_bits = 0x5A5A5A5A;
    EXPECT_EQ(host().get_plugin(&low_bits), 2);
    const auto address = reinterpret_cast<std::uintptr_t>(host().udm_init);
    // Both sides are compared as unsigned 32-bit values, because an address with bit 31 set reads
    // as a negative number in low_bits.
    EXPECT_EQ(static_cast<std::uint32_t>(low_bits), static_cast<std::uint32_t>(address & 0xFFFFFFFFu));
    EXPECT_EQ(host().version(), 2);
}

TEST_F(ExportsTest, UdmInitFillsPluginInfoAndTheLastCallbacksAreUsed) {
    g_other_messages.clear();
    g_other_service_calls = 0;
    // All fields start at 0xFFFF so that each one, including the expected 0 in reserved, has to be
    // written by the call.
    PluginInfo info{0xFFFF, 0xFFFF, 0xFFFF};
    EXPECT_EQ(host().udm_init(other_message, other_service, &info), 0);
    EXPECT_EQ(info.interface_tag, 17);
    EXPECT_EQ(info.state_size, 3400);
    EXPECT_EQ(info.reserved, 0);

    Instance instance(Family::Transient);
    const std::string list = corrupt_list();
    EXPECT_EQ(instance.init(list.c_str()), 0);
    EXPECT_EQ(g_other_messages, std::vector<std::string>{"2 OTHER:  Parameterliste des UDC corrupt!"});
    EXPECT_EQ(g_other_service_calls, 1);
    EXPECT_TRUE(host().messages.empty());

    // Back to the host's pair: the other pair hears nothing more.
    host().install_callbacks();
    // The same instance and list are used again, so the changed callback pair is the only
    // difference from the first Init. The sizes checked below must stay at one message and one
    // service call.
    EXPECT_EQ(instance.init(list.c_str()), 0);
    EXPECT_EQ(host().message_texts(), std::vector<std::string>{"D1:  Parameterliste des UDC corrupt!"});
    EXPECT_EQ(g_other_messages.size(), 1u);
    EXPECT_EQ(g_other_service_calls, 1);
}

TEST_F(ExportsTest, WithoutCallbacksEveryStageStillSucceeds) {
    PluginInfo info{};
    ASSERT_EQ(host().udm_init(nullptr, nullptr, &info), 0);
    EXPECT_EQ(info.state_size, 3400);
    Instance instance(Family::Transient);
    // The list gives the plug-in a reason to use both callbacks: the item count is wrong, which
    // calls for a message, and R1.I is a name to be resolved through the service. With null
    // callbacks each of these has to be skipped without failing the stage.
    const std::string list = "R1.I," + corrupt_list();
    prepare(instance, list.c_str());
    EXPECT_EQ(instance.evaluate(0.0), 0);
    EXPECT_EQ(instance.evaluate(1e-9, 1e-9, 1e9), 0);
    EXPECT_EQ(instance.release(), 0);
    EXPECT_TRUE(host().messages.empty());
    EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
}

// Every family's stages, the codes without a handler and the extremes.
std::vector<std::int32_t> every_code() {
    std::vector<std::int32_t> codes;
    // The loop gives 33 codes and the list below adds 5, 38 in all. 2055 and 2057 enclose 2056, so
    // a handler that matched a range instead of one exact code would show up.
    for (std::int32_t code = -2; code <= 30; ++code) codes.push_back(code);
    for (std::int32_t code : {2055, 2056, 2057, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::int32_t>::max()}) {
        codes.push_back(code);
    }
    return codes;
}

TEST_F(ExportsTest, NullFrameHandleGivesMissingHandleForEveryCode) {
    Instance instance(Family::Transient);
    // fill_block stores seed + 37 * k, cut to a byte: seed 3 gives 3, 40, 77 and so on. As 37 is
    // odd, no value repeats within 256 bytes, so a stray write is very unlikely to leave the
    // pattern as it was.
    fill_block(instance.state_handle(), 3);
    fill_block(instance.descriptor_handle(), 5);
    const auto state_before = block_bytes(instance.state_handle());
    const auto descriptor_before = block_bytes(instance.descriptor_handle());

    const std::pair<UdmHandle, UdmHandle> frames[] = {
        {nullptr, instance.descriptor_handle()}, {instance.state_handle(), nullptr}, {nullptr, nullptr}};
    for (std::int32_t code : every_code()) {
        for (const auto& [state, descriptor] : frames) {
            SCOPED_TRACE("code " + std::to_string(code) + (state == nullptr ? ", no state" : "") +
                         (descriptor == nullptr ? ", no descriptor" : ""));
            char text[] = "1,2,3";
            double context[UDM_CTX_SIZE] = {2.0, 1e-6, 1e-9, 1e9, 0.0, 1e-15};
            double out[2] = {7.0, 7.0};
            // Called directly because Instance::call always passes the instance's own handles. The
            // lock check that normally follows a call is therefore made by hand on the next line.
            EXPECT_EQ(host().main64(code, text, context, out, state, descriptor), UDM_STATUS_MISSING_HANDLE);
            EXPECT_TRUE(instance.all_unlocked()) << instance.lock_report();
            EXPECT_STREQ(text, "1,2,3");
            EXPECT_EQ(out[0], 7.0);
            EXPECT_EQ(out[1], 7.0);
        }
    }
    // One comparison after the loops covers all 114 calls (38 codes with 3 frames each), since the
    // blocks are not refilled in between.
    EXPECT_EQ(block_bytes(instance.state_handle()), state_before);
    EXPECT_EQ(block_bytes(instance.descriptor_handle()), descriptor_before);
    EXPECT_TRUE(host().messages.empty());
}

TEST_F(ExportsTest, CodesWithoutHandlerReturnZeroAndChangeNothing) {
    Instance instance(Family::Transient);
    host().resolvable["R1.I"] = {1.0, 2.0};
    prepare(instance, "R1.I,0,0");
    // prepare() has already used the callbacks for R1.I. The records are cleared here so that the
    // checks at the end see only the calls with unhandled codes.
    host().reset_records();
    host().check_locks_after_calls = true;
    const HGLOBAL blocks[] = {instance.state_handle(), instance.descriptor_handle(), instance.vector_handle(),
                              instance.matrix_handle()};
    std::vector<std::vector<unsigned char>> before;
    // Taken after prepare(), so the blocks hold the contents of an instance in use and not those
    // of a fresh one.
    for (HGLOBAL block : blocks) before.push_back(block_bytes(block));

    for (std::int32_t code : {0, -1, 4, 8, 9, 13, 17, 18, 22, 26, 27, 28, 100, 2055, 2057,
                              std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()}) {
        SCOPED_TRACE("code " + std::to_string(code));
        char text[] = "I,2";
        double context[UDM_CTX_SIZE] = {2.0, 1e-6, 1e-9, 1e9, 0.0, 1e-15};
        double out[2] = {7.0, 7.0};
        EXPECT_EQ(instance.call(code, text, context, out), 0);
        EXPECT_STREQ(text, "I,2");
        EXPECT_EQ(out[0], 7.0);
        EXPECT_EQ(out[1], 7.0);
        for (std::size_t k = 0; k < std::size(blocks); ++k) EXPECT_EQ(block_bytes(blocks[k]), before[k]) << k;
    }
    EXPECT_TRUE(host().messages.empty());
    EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
    // Release still has to work on the state that prepare() left, which shows that the unhandled
    // codes did not disturb the life cycle.
    EXPECT_EQ(instance.release(), 0);
}

// Stage codes of every family plus the two extra codes of the frame.
std::vector<std::int32_t> stage_codes() {
    std::vector<std::int32_t> codes;
    for (int base : {UDM_FAMILY_TRANSIENT, UDM_FAMILY_DC, UDM_FAMILY_AC}) {
        for (int stage : {1, 2, 3, 4, 5, 6, 7}) codes.push_back(base + stage);
    }
    // These two are no family stages. Code 0 has no handler and returns 0 with good blocks, yet it
    // must fail like the others when a frame lock fails, because the frame is locked before the
    // code is looked at.
    codes.push_back(UDM_CALL_WRITE_OPERATING_POINT);
    codes.push_back(0);
    return codes;
}

// A frame block whose lock fails: the call ends with LOCK_FAILED, leaves the
// other frame block as it was and unlocked, and answers nothing.
TEST_F(ExportsTest, FailedFrameLockGivesLockFailedAndTouchesNothing) {
    struct Case {
        const char* broken;
        Family family;
        bool state_fails;
        unsigned char seed;  // fills the block that stays lockable
    };
    const Case cases[] = {{"state", Family::Dc, true, 9}, {"descriptor", Family::Transient, false, 11}};
    for (const Case& c : cases) {
        // Codes of all three families go to an instance of one family. That is fine here, as the
        // call must end at the frame lock, before the family matters.
        for (std::int32_t code : stage_codes()) {
            SCOPED_TRACE(std::string(c.broken) + " lock fails, code " + std::to_string(code));
            // Built anew for each code, because the discarded block is not brought back.
            Instance instance(c.family);
            const HGLOBAL other = c.state_fails ? instance.descriptor_handle() : instance.state_handle();
            fill_block(other, c.seed);
            const auto other_before = block_bytes(other);
            Instance::discard(c.state_fails ? instance.state_handle() : instance.descriptor_handle());
            char text[] = "1,2";
            double context[UDM_CTX_SIZE] = {2.0};
            double out[2] = {7.0, 7.0};
            EXPECT_EQ(instance.call(code, text, context, out), UDM_STATUS_LOCK_FAILED);
            EXPECT_EQ(test::lock_count(other), 0u);
            EXPECT_EQ(block_bytes(other), other_before);
            EXPECT_STREQ(text, "1,2");
            EXPECT_EQ(out[0], 7.0);
        }
    }
    EXPECT_TRUE(host().messages.empty());
}

// What is done to a block of the descriptor before the call.
enum class Break { None, Missing, Discarded };

// One row of the table below: what is done to each stage block, and the status the call must then
// return. Except for WriteOperatingPoint, a row holds for every family.
struct StageBlockCase {
    int stage;  // a stage number, or the WriteOperatingPoint code
    Break vector;
    Break matrix;
    int expected;
};

// Names the row in failure output, for example "stage 2, vector missing, matrix discarded", since
// the table rows carry no text of their own.
std::string describe(const StageBlockCase& c) {
    auto what = [](Break b) {
        return b == Break::None ? "present" : b == Break::Missing ? "missing" : "discarded";
    };
    return "stage " + std::to_string(c.stage) + ", vector " + what(c.vector) + ", matrix " + what(c.matrix);
}

// The two kinds of damage lead to different statuses. Missing clears the handle in the descriptor
// and leaves the block itself alone; Discarded keeps the handle in place but makes the block
// impossible to lock. None does nothing.
void apply(Instance& instance, Break how, int offset, HGLOBAL block) {
    if (how == Break::Missing) instance.set_descriptor_handle(offset, nullptr);
    if (how == Break::Discarded) Instance::discard(block);
}

constexpr int kMissing = UDM_STATUS_MISSING_HANDLE;
constexpr int kLockFailed = UDM_STATUS_LOCK_FAILED;

// Rows that combine a broken block with status 0 prove that the stage never asks for that block.
// Rows with two different faults fix the order of the checks, so a change that locks one block
// before testing the other handle fails here.
const StageBlockCase kStageBlockCases[] = {
    // Setup needs the MatrixBlock only.
    {UDM_STAGE_SETUP, Break::None, Break::Missing, kMissing},
    {UDM_STAGE_SETUP, Break::None, Break::Discarded, kLockFailed},
    {UDM_STAGE_SETUP, Break::Missing, Break::Discarded, kLockFailed},
    {UDM_STAGE_SETUP, Break::Missing, Break::None, 0},
    {UDM_STAGE_SETUP, Break::Discarded, Break::None, 0},
    // Evaluate needs both; every handle is checked before the first lock.
    {UDM_STAGE_EVALUATE, Break::Missing, Break::None, kMissing},
    {UDM_STAGE_EVALUATE, Break::None, Break::Missing, kMissing},
    {UDM_STAGE_EVALUATE, Break::Discarded, Break::Missing, kMissing},
    {UDM_STAGE_EVALUATE, Break::Missing, Break::Discarded, kMissing},
    {UDM_STAGE_EVALUATE, Break::Discarded, Break::None, kLockFailed},
    {UDM_STAGE_EVALUATE, Break::None, Break::Discarded, kLockFailed},
    {UDM_STAGE_EVALUATE, Break::Discarded, Break::Discarded, kLockFailed},
    // ReadOutput needs the VectorBlock only.
    {UDM_STAGE_READ_OUTPUT, Break::Missing, Break::None, kMissing},
    {UDM_STAGE_READ_OUTPUT, Break::Discarded, Break::None, kLockFailed},
    {UDM_STAGE_READ_OUTPUT, Break::Missing, Break::Discarded, kMissing},
    {UDM_STAGE_READ_OUTPUT, Break::None, Break::Missing, 0},
    {UDM_STAGE_READ_OUTPUT, Break::None, Break::Discarded, 0},
    // Init, LookupOutput and Release need neither.
    {UDM_STAGE_INIT, Break::Missing, Break::Missing, 0},
    {UDM_STAGE_LOOKUP_OUTPUT, Break::Discarded, Break::Discarded, 0},
    {UDM_STAGE_RELEASE, Break::Missing, Break::Discarded, 0},
    // WriteOperatingPoint needs both, although it reads neither.
    {UDM_CALL_WRITE_OPERATING_POINT, Break::Missing, Break::None, kMissing},
    {UDM_CALL_WRITE_OPERATING_POINT, Break::None, Break::Missing, kMissing},
    {UDM_CALL_WRITE_OPERATING_POINT, Break::Discarded, Break::Missing, kMissing},
    {UDM_CALL_WRITE_OPERATING_POINT, Break::Discarded, Break::None, kLockFailed},
    {UDM_CALL_WRITE_OPERATING_POINT, Break::None, Break::Discarded, kLockFailed},
};

TEST_F(ExportsTest, StageBlocksAreCheckedBeforeLockingAndReleasedOnEveryPath) {
    TempFile file("stage_blocks.txt");
    for (const StageBlockCase& c : kStageBlockCases) {
        for (Family family : kFamilies) {
            const bool extra = c.stage == UDM_CALL_WRITE_OPERATING_POINT;
            // WriteOperatingPoint has a single code that is not built from a family base, so one
            // family is enough for its rows.
            if (extra && family != Family::Dc) continue;
            SCOPED_TRACE(describe(c) + ", " + family_name(family));
            Instance instance(family);
            host().reset_records();
            host().check_locks_after_calls = true;
            host().resolvable["R1.I"] = {1.0, 2.0};
            prepare(instance, "R1.I");
            // Clears the counts that prepare() caused, so the check for zero further down concerns
            // only the call under test.
            host().resolve_calls = host().fetch_calls = 0;
            // Init forgets stored names without freeing them.
            if (c.stage == UDM_STAGE_INIT) {
                EXPECT_EQ(instance.release(), 0);
            }
            // The damage comes after prepare(), which needs both blocks intact to run its stages.
            apply(instance, c.vector, UDM_DESC_VECTOR_BLOCK, instance.vector_handle());
            apply(instance, c.matrix, UDM_DESC_MATRIX_BLOCK, instance.matrix_handle());
            const auto state_before = block_bytes(instance.state_handle());

            // Every stage gets the file path as its text. For the refused WriteOperatingPoint rows
            // this makes file.exists() a real check that no output was started.
            std::string text = file.path();
            double context[UDM_CTX_SIZE] = {2.0, 1e-6, 1e-9, 1e9, 0.0, 1e-15};
            double out[2] = {7.0, 7.0};
            const int code = extra ? c.stage : instance.code(c.stage);
            EXPECT_EQ(instance.call(code, text.data(), context, out), c.expected);
            // Only refused calls must leave everything alone. A stage that succeeds may change the
            // state block and fill out, so for those rows the status is the whole check.
            if (c.expected != 0) {
                EXPECT_EQ(block_bytes(instance.state_handle()), state_before);
                EXPECT_EQ(out[0], 7.0);
                EXPECT_EQ(out[1], 7.0);
                EXPECT_EQ(host().resolve_calls + host().fetch_calls, 0);
                EXPECT_TRUE(host().messages.empty());
                EXPECT_FALSE(file.exists());
            }
            // Release needs neither stage block, so it succeeds whatever was broken, and it frees
            // the name stored for R1.I. In the Release rows this is a second release, which must
            // return 0 as well.
            EXPECT_EQ(instance.release(), 0);
        }
    }
}

// Pointers and blocks the call cannot use: a null `out` or `context` where
// the stage needs one gives MISSING_HANDLE, a block smaller than what the
// stage reads or writes gives LOCK_FAILED; in either case nothing is written
// and every block is left unlocked.
TEST_F(ExportsTest, PointersAndBlocksTooSmallAreRefusedBeforeAnythingIsDone) {
    enum class Fault { NullOut, NullContext, SmallState, SmallDescriptor, SmallVector, RhsAtTheEnd, SmallMatrix };
    struct Case {
        const char* what;
        Fault fault;
        int stage;
        int expected;
    };
    const Case cases[] = {
        {"LookupOutput without out", Fault::NullOut, UDM_STAGE_LOOKUP_OUTPUT, kMissing},
        {"ReadOutput without out", Fault::NullOut, UDM_STAGE_READ_OUTPUT, kMissing},
        {"ReadOutput without context", Fault::NullContext, UDM_STAGE_READ_OUTPUT, kMissing},
        {"Evaluate without context", Fault::NullContext, UDM_STAGE_EVALUATE, kMissing},
        {"Init with a state block of 100 bytes", Fault::SmallState, UDM_STAGE_INIT, kLockFailed},
        {"Evaluate with a state block of 100 bytes", Fault::SmallState, UDM_STAGE_EVALUATE, kLockFailed},
        {"Init with a descriptor of 16 bytes", Fault::SmallDescriptor, UDM_STAGE_INIT, kLockFailed},
        {"Evaluate with a vector block of 16 bytes", Fault::SmallVector, UDM_STAGE_EVALUATE, kLockFailed},
        {"Evaluate with the right-hand side at offset 65535", Fault::RhsAtTheEnd, UDM_STAGE_EVALUATE, kLockFailed},
        {"Setup with a matrix block of 16 bytes", Fault::SmallMatrix, UDM_STAGE_SETUP, kLockFailed},
        {"Evaluate with a matrix block of 16 bytes", Fault::SmallMatrix, UDM_STAGE_EVALUATE, kLockFailed},
    };
    for (const Case& c : cases) {
        for (Family family : kFamilies) {
            SCOPED_TRACE(std::string(c.what) + ", " + family_name(family));
            Instance instance(family);
            host().reset_records();
            prepare(instance, nullptr);
            // The state and descriptor are replaced only in these local handles, which go straight
            // to main64. The vector and matrix blocks are found through the descriptor, so
            // replacing them means changing its entries.
            HGLOBAL state = instance.state_handle();
            HGLOBAL descriptor = instance.descriptor_handle();
            // 100 bytes is far below the 3400 that the plug-in reports as its state size; 16 bytes
            // is too short for each of the other blocks.
            HGLOBAL small = GlobalAlloc(GHND, c.fault == Fault::SmallState ? 100 : 16);
            ASSERT_NE(small, nullptr);
            fill_block(small, 3);
            switch (c.fault) {
                case Fault::SmallState: state = small; break;
                case Fault::SmallDescriptor: descriptor = small; break;
                case Fault::SmallVector: instance.set_descriptor_handle(UDM_DESC_VECTOR_BLOCK, small); break;
                case Fault::SmallMatrix: instance.set_descriptor_handle(UDM_DESC_MATRIX_BLOCK, small); break;
                case Fault::RhsAtTheEnd: {
                    auto* d = static_cast<unsigned char*>(GlobalLock(descriptor));
                    // The largest offset the 16-bit field can hold. A size check done in 16 bits
                    // would wrap, 65535 + 8 giving 7, and would wrongly let the call through.
                    const std::uint16_t at = 65535;
                    std::memcpy(d + UDM_DESC_RHS_OFFSET, &at, sizeof at);
                    GlobalUnlock(descriptor);
                    break;
                }
                // NullOut and NullContext change no block; they take effect in the arguments of
                // the call below.
                default: break;
            }
            const HGLOBAL blocks[] = {state, descriptor, instance.vector_handle(), instance.matrix_handle(), small};
            std::vector<std::vector<unsigned char>> before;
            // The snapshots follow the switch, so the test's own changes to the descriptor are not
            // mistaken for writes by the plug-in.
            for (HGLOBAL b : blocks) before.push_back(block_bytes(b));

            char text[] = "I";
            double context[UDM_CTX_SIZE] = {1.0, 1e-6, 1e-9, 1e9, 0.0, 1e-15};
            double out[2] = {7.0, 7.0};
            const int status = host().main64(instance.code(c.stage), text, c.fault == Fault::NullContext ? nullptr : context,
                                             c.fault == Fault::NullOut ? nullptr : out, state, descriptor);
            EXPECT_EQ(status, c.expected);
            for (std::size_t k = 0; k < std::size(blocks); ++k) {
                EXPECT_EQ(test::lock_count(blocks[k]), 0u) << "block " << k;
                EXPECT_EQ(block_bytes(blocks[k]), before[k]) << "block " << k;
            }
            EXPECT_EQ(out[0], 7.0);
            EXPECT_STREQ(text, "I");
            EXPECT_TRUE(host().messages.empty());
            // The instance's own handles go back before small is freed; otherwise the descriptor
            // would keep the handle of a freed block.
            if (c.fault == Fault::SmallVector) instance.set_descriptor_handle(UDM_DESC_VECTOR_BLOCK, instance.vector_handle());
            if (c.fault == Fault::SmallMatrix) instance.set_descriptor_handle(UDM_DESC_MATRIX_BLOCK, instance.matrix_handle());
            GlobalFree(small);
        }
    }
}

// The same blocks, exactly as large as the stage needs, are used.
TEST_F(ExportsTest, BlocksExactlyAsLargeAsTheStageNeedsAreUsed) {
    for (Family family : kFamilies) {
        SCOPED_TRACE(family_name(family));
        Instance instance(family);
        prepare(instance, nullptr);
        // Each variable takes 16 bytes in the Ac family and 8 in the others, so 4 variables would
        // need 64 or 32 bytes.
        const std::size_t rhs_bytes = (family == Family::Ac ? 16u : 8u) * static_cast<std::size_t>(instance.variable_count());
        // The right-hand side moved to the very end of the vector block.
        const std::size_t size = GlobalSize(instance.vector_handle());
        auto* d = static_cast<unsigned char*>(GlobalLock(instance.descriptor_handle()));
        // Places the last byte of the right-hand side on the last byte of the block. With a block
        // of 200 bytes and 32 bytes of data the offset is 168, and 168 + 32 is exactly 200. The
        // result has to fit in 16 bits, or the cast would cut it.
        const auto at = static_cast<std::uint16_t>(size - rhs_bytes);
        std::memcpy(d + UDM_DESC_RHS_OFFSET, &at, sizeof at);
        // Unlocked before the call so that the lock counts start at zero. The pointer is not valid
        // beyond this, which is why the block is locked again for the second offset.
        GlobalUnlock(instance.descriptor_handle());
        EXPECT_EQ(instance.evaluate(), 0);
        const std::uint16_t one_further = static_cast<std::uint16_t>(at + 1);
        d = static_cast<unsigned char*>(GlobalLock(instance.descriptor_handle()));
        std::memcpy(d + UDM_DESC_RHS_OFFSET, &one_further, sizeof one_further);
        GlobalUnlock(instance.descriptor_handle());
        // One byte further the data no longer fits: in the example above, 169 + 32 is 201.
        // Together with the success before, this pins the limit to the byte.
        EXPECT_EQ(instance.evaluate(), kLockFailed);
        EXPECT_TRUE(instance.all_unlocked()) << instance.lock_report();
    }
}

}  // namespace
