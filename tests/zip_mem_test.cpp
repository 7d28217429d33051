// CZipLibMemToMem around its engine: the callback exchange, the run's life cycle and the error texts, driven
// with scripted engines in place of zstd.
#include "swmail/zip_mem.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>
#include <set>
#include <string>
#include <vector>

#include "compress/detail/mem_engine.hpp"
#include "swmail/error.hpp"

namespace swmail {
namespace {

using compress::MemCallbackSink;

/// What an engine of a run saw: options and action in the order they were set.
struct EngineLog {
  std::vector<std::string> calls;
  // Constructions over the life of the log, while alive also falls with each destruction; alive
  // back at 0 after a run means that the engine was released.
  int created = 0;
  int alive = 0;
};

/// An engine whose action runs a script against the owner's callback.
class ScriptedEngine final : public compress::MemEngine {
 public:
  using Script = std::function<void(MemCallbackSink&)>;
  // Both references must outlive the engine. The script is held by value, so replacing the
  // harness's script later does not change an engine already built.
  ScriptedEngine(MemCallbackSink& events, EngineLog& log, Script script, std::int32_t result)
      : m_events(events), m_log(log), m_script(std::move(script)), result_(result) {
    ++m_log.created;
    ++m_log.alive;
  }
  ~ScriptedEngine() override { --m_log.alive; }
  void SetIntegrityCheck(bool on) override { m_log.calls.push_back(on ? "option1=true" : "option1=false"); }
  void SetSizeInfo(bool on) override { m_log.calls.push_back(on ? "option2=true" : "option2=false"); }
  // The whole scripted exchange happens inside this call, after the action is logged. An exception
  // from the script therefore leaves through SetAction into the run that called it. An empty
  // script makes no callback at all.
  void SetAction(std::int32_t action) override {
    m_log.calls.push_back("action=" + std::to_string(action));
    if (m_script)
      m_script(m_events);
  }
  // Fixed at construction and independent of the script, so a test can pair delivered output with
  // a failing code.
  std::int32_t ResultCode() const override { return result_; }

 private:
  MemCallbackSink& m_events;
  EngineLog& m_log;
  Script m_script;
  std::int32_t result_;
};

/// A compressor whose every run gets a ScriptedEngine with `script` and `result`.
struct Harness {
  // The log is shared by all runs of one harness, so its calls and counters add up until the
  // harness goes away.
  EngineLog log;
  ScriptedEngine::Script script;
  std::int32_t result = 0;
  std::vector<std::int32_t> methods;
  // The factory captures this, so a Harness must stay where it was built. It reads script and
  // result anew for each engine, which lets a test change them between two runs of the same zip
  // object.
  CZipLibMemToMem zip{[this](std::int32_t method, MemCallbackSink& events, const compress::EngineSettings&) {
    methods.push_back(method);
    return std::make_unique<ScriptedEngine>(events, log, script, result);
  }};
};

/// One callback call as the engine makes it.
struct Call {
  std::int32_t kind;
  std::vector<std::uint8_t> buffer;
  // Carries a value both ways: for an input request it holds the bytes wanted on entry and the
  // bytes supplied on return.
  std::int32_t count;
  std::int64_t inputPosition;
  std::int64_t outputPosition;
  std::int32_t status = -7;  // the handler must always set it
};

// Passes the fields of the call itself, so afterwards buffer, count and status hold the handler's
// answer. That is why the call is not const.
void Send(MemCallbackSink& events, Call& call) {
  events.MemToMemCallback(call.kind, call.buffer, call.count, call.inputPosition, call.outputPosition,
                          call.status);
}

// Sends one output block and expects to be told to go on. The count is filled in after the block
// has moved into the call, because it is taken from the size of the buffer there.
void Deliver(MemCallbackSink& events, std::vector<std::uint8_t> block, std::int64_t position) {
  Call call{compress::kRequestOutput, std::move(block), 0, 0, position};
  call.count = static_cast<std::int32_t>(call.buffer.size());
  Send(events, call);
  EXPECT_EQ(call.status, compress::kReplyGoOn);
}

// Counts up from first, wrapping after 255. With up to 256 bytes every value is different, so a
// byte copied from the wrong position shows.
ByteArray Iota(std::size_t n, std::uint8_t first = 0) {
  ByteArray bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

TEST(ZipMemExchange, InputRequestsAnswerFromThePositionTheEnginePasses) {
  struct Case {
    std::int64_t position;
    std::int32_t wanted;
    std::int32_t count;
    std::int32_t status;
  };
  // All rows run against one input of 250 bytes. At position 200 a request for 100 gets the
  // remaining 50; at 250 it gets none and the exhausted status. The last row jumps back to 120, so
  // an answer based on a running read offset would fail.
  const std::vector<Case> cases = {
      {0, 100, 100, compress::kReplyGoOn},            // a full block
      {200, 100, 50, compress::kReplyGoOn},           // the rest of the input
      {250, 100, 0, compress::kReplyInputExhausted},  // nothing left
      {10, 0, 0, compress::kReplyInputExhausted},     // the engine wants nothing
      {120, 100, 100, compress::kReplyGoOn},          // a position the handler never answered before
  };
  Harness h;
  std::vector<Call> seen;
  h.script = [&](MemCallbackSink& events) {
    for (const Case& c : cases) {
      // The 0xEE filling marks bytes the handler did not write, so the check below can tell that
      // it stops after count bytes.
      Call call{compress::kRequestInput, std::vector<std::uint8_t>(100, 0xEE), c.wanted, c.position, 0};
      Send(events, call);
      seen.push_back(call);
    }
  };
  // Process replaces this array with its result, so the expected bytes are computed from the
  // position and not read back from data.
  ByteArray data = Iota(250);
  ASSERT_TRUE(h.zip.Process(data));
  ASSERT_EQ(seen.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE("case " + std::to_string(i));
    EXPECT_EQ(seen[i].count, cases[i].count);
    EXPECT_EQ(seen[i].status, cases[i].status);
    for (std::int32_t b = 0; b < 100; ++b) {
      // Input byte n has the value n, so in the second row buffer byte 49 must be 249, while byte
      // 50 must still be 0xEE.
      const int expected = b < cases[i].count ? static_cast<int>(cases[i].position + b) : 0xEE;
      ASSERT_EQ(seen[i].buffer[b], expected) << "byte " << b;
    }
  }
  EXPECT_TRUE(data.empty());  // nothing was delivered: the result is empty
}

TEST(ZipMemExchange, DeliveriesLandAtTheOutputPositionInBothDirections) {
  for (const std::int32_t method : {enZipMemType_Zip, enZipMemType_UnZip}) {
    SCOPED_TRACE("method " + std::to_string(method));
    Harness h;
    h.script = [](MemCallbackSink& events) {
      Deliver(events, Iota(10, 1), 0);
      // Position 10 is the end of the first block, so the two deliveries join without a gap into
      // 15 bytes.
      Deliver(events, Iota(5, 101), 10);
    };
    h.zip.SetZipMethod(method);
    ByteArray data = {9, 9, 9};
    ASSERT_TRUE(h.zip.Process(data));
    EXPECT_EQ(data, (ByteArray{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 101, 102, 103, 104, 105}));
    EXPECT_EQ(h.methods, std::vector<std::int32_t>{method});
  }
}

TEST(ZipMemExchange, UnknownRequestKindOnlySetsTheStatus) {
  Harness h;
  // Declared outside the script, which captures it by reference, so the answer can be checked once
  // the run is over.
  Call call{5, {1, 2, 3}, 3, 0, 0};
  h.script = [&](MemCallbackSink& events) { Send(events, call); };
  ByteArray data = {4, 5};
  ASSERT_TRUE(h.zip.Process(data));
  EXPECT_EQ(call.status, compress::kReplyGoOn);
  EXPECT_EQ(call.count, 3);
  EXPECT_TRUE(data.empty());
}

// Calls ServeMemCallback directly, without an engine, and collects the distinct addresses of the
// result's storage. Doubling from one byte passes 20000 after 15 steps (32768) and growth by half
// after about 25, both under the limit of 40; growth by one byte per block could move the storage
// far more often.
TEST(ZipMemExchange, ResultGrowsGeometrically) {
  // Many small deliveries must not reallocate the result once per block.
  const ByteArray input;
  ByteArray result;
  std::set<const std::uint8_t*> storages;
  std::vector<std::uint8_t> block(1);
  for (int i = 0; i < 20000; ++i) {
    // Keeps the low byte only: i = 37 gives 259, stored as 3. The check after the loop casts in
    // the same way.
    block[0] = static_cast<std::uint8_t>(i * 7);
    std::int32_t count = 1;
    std::int32_t status = -1;
    compress::ServeMemCallback(input, result, compress::kRequestOutput, block, count, 0, i, status);
    storages.insert(result.data());
  }
  ASSERT_EQ(result.size(), 20000u);
  for (int i = 0; i < 20000; ++i)
    ASSERT_EQ(result[i], static_cast<std::uint8_t>(i * 7));
  EXPECT_LT(storages.size(), 40u);
}

TEST(ZipMemExchange, DeliveryLeavesExactlyPositionPlusCountBytes) {
  // A delivery at an earlier position cuts the result back; one past the end leaves a zero gap.
  const ByteArray input;
  ByteArray result = {1, 2, 3, 4, 5, 6};
  // Each call works on the same result, so the order of the deliveries below matters.
  auto deliver = [&](std::vector<std::uint8_t> block, std::int64_t position) {
    std::int32_t count = static_cast<std::int32_t>(block.size());
    std::int32_t status = -1;
    compress::ServeMemCallback(input, result, compress::kRequestOutput, block, count, 0, position, status);
  };
  // Two bytes at position 2 make the size 4, which drops the old 5 and 6.
  deliver({9, 9}, 2);
  EXPECT_EQ(result, (ByteArray{1, 2, 9, 9}));
  // One byte at position 6 makes the size 7; bytes 4 and 5 were not delivered and must read as
  // zero.
  deliver({7}, 6);
  EXPECT_EQ(result, (ByteArray{1, 2, 9, 9, 0, 0, 7}));
}

TEST(ZipMemExchange, SizeHintReservesTheResultOnce) {
  Harness h;
  h.script = [](MemCallbackSink& events) {
    // The hint of 1048576 bytes is far above the 10 delivered. It may only affect capacity, not
    // the size of the result, and the capacity check shows that the reserved storage itself
    // reaches the caller.
    events.ExpectOutputSize(1 << 20);
    Deliver(events, Iota(10), 0);
  };
  h.zip.SetZipMethod(enZipMemType_UnZip);
  ByteArray data = {1};
  ASSERT_TRUE(h.zip.Process(data));
  EXPECT_EQ(data, Iota(10));
  EXPECT_GE(data.capacity(), std::size_t{1} << 20);
}

TEST(ZipMemExchange, CopiesOutsideTheInputOrTransferBufferAreErrors) {
  struct Case {
    const char* what;
    Call call;
  };
  // The input has 250 bytes. Position 300 is an error, unlike position 250 in the exchange test
  // above, which merely reports the input as exhausted. Each row breaks one bound only, so a
  // missing check cannot hide behind another.
  const std::vector<Case> cases = {
      {"input position past the end", {compress::kRequestInput, std::vector<std::uint8_t>(8), 8, 300, 0}},
      {"negative input position", {compress::kRequestInput, std::vector<std::uint8_t>(8), 8, -1, 0}},
      {"request larger than the buffer", {compress::kRequestInput, std::vector<std::uint8_t>(8), 9, 0, 0}},
      {"delivery larger than the buffer", {compress::kRequestOutput, std::vector<std::uint8_t>(8), 9, 0, 0}},
      {"negative delivery count", {compress::kRequestOutput, std::vector<std::uint8_t>(8), -1, 0, 0}},
      {"negative output position", {compress::kRequestOutput, std::vector<std::uint8_t>(8), 8, 0, -3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.script = [&](MemCallbackSink& events) {
      // A valid delivery comes first, so the run already holds output when the bad call fails; the
      // caller's array must still keep its 250 input bytes.
      Deliver(events, {1, 2}, 0);
      // Send writes into the call, and the table row is const, so each run works on a copy.
      Call call = c.call;
      Send(events, call);
    };
    ByteArray data = Iota(250);
    try {
      h.zip.Process(data);
      // Does not return, unlike FAIL, so the checks on the array and the engine count still run
      // for this row.
      ADD_FAILURE() << "no error raised";
    } catch (const Error& e) {
      EXPECT_EQ(e.Number(), kErrSubscriptRange);
    }
    EXPECT_EQ(data, Iota(250));
    EXPECT_EQ(h.log.alive, 0) << "the engine was not released";
  }
}

TEST(ZipMemRun, SetsBothOptionsThenTheActionOfItsDirection) {
  Harness h;
  ByteArray data = {1};
  ASSERT_TRUE(h.zip.Process(data));
  h.zip.SetZipMethod(enZipMemType_UnZip);
  // The first run delivered nothing and left the array empty, so it is filled again.
  data = {1};
  ASSERT_TRUE(h.zip.Process(data));
  // One log spans both runs: compression ends with action 6 and decompression with action 10. Both
  // options must precede the action, since the exchange takes place inside it.
  EXPECT_EQ(h.log.calls, (std::vector<std::string>{"option1=true", "option2=true", "action=6", "option1=true",
                                                   "option2=true", "action=10"}));
  EXPECT_EQ(h.log.created, 2);
  EXPECT_EQ(h.log.alive, 0);
  EXPECT_EQ(h.zip.ZipMethod(), enZipMemType_UnZip);  // stays as set across runs
}

// The setter stores any number as given; it is Process that turns the run down. It returns false
// before the factory is called, with no error text and the array unchanged.
TEST(ZipMemRun, InvalidZipMethodFailsWithoutAnEngine) {
  for (const std::int32_t method : {2, -1, 1000}) {
    Harness h;
    h.zip.SetZipMethod(method);
    EXPECT_EQ(h.zip.ZipMethod(), method);
    ByteArray data = {1, 2, 3};
    EXPECT_FALSE(h.zip.Process(data));
    EXPECT_EQ(h.zip.ErrorText(), "");
    EXPECT_EQ(data, (ByteArray{1, 2, 3}));
    EXPECT_EQ(h.log.created, 0);
  }
}

TEST(ZipMemRun, FailedRunLeavesTheArrayAndReportsTheTableText) {
  struct Case {
    std::int32_t method;
    std::int32_t code;
    const char* text;
  };
  // The direction selects the table: code 3 has a different wording in each. Codes 1 and 51 have
  // no text, yet the run must still fail and report the code.
  const std::vector<Case> cases = {
      {enZipMemType_Zip, 3, "Zip file structure error"},
      {enZipMemType_UnZip, 3, "Structure error in zip file"},
      {enZipMemType_Zip, -1, "Used by procname(), zipbare()"},
      {enZipMemType_Zip, 1, ""},
      {enZipMemType_UnZip, 39, "Crc error"},
      {enZipMemType_UnZip, 51, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.method) + "/" + std::to_string(c.code));
    Harness h;
    h.result = c.code;
    h.script = [](MemCallbackSink& events) { Deliver(events, Iota(40), 0); };  // output that must not escape
    h.zip.SetZipMethod(c.method);
    ByteArray data = {5, 6, 7};
    EXPECT_FALSE(h.zip.Process(data));
    EXPECT_EQ(data, (ByteArray{5, 6, 7}));
    EXPECT_EQ(h.zip.ErrorText(), c.text);
    EXPECT_EQ(h.zip.ResultCode(), c.code);
    EXPECT_EQ(h.log.alive, 0);
  }
}

// One compressor makes three runs whose outputs shrink from 7 bytes to 2 and then 1, so bytes kept
// from an earlier run would show up in a later result.
TEST(ZipMemRun, EachRunStartsFreshAndClearsTheErrorText) {
  Harness h;
  h.result = 3;
  h.script = [](MemCallbackSink& events) { Deliver(events, Iota(7), 0); };
  ByteArray data = {1};
  ASSERT_FALSE(h.zip.Process(data));
  ASSERT_EQ(h.zip.ErrorText(), "Zip file structure error");

  // Takes effect with the next engine, which the factory builds from these values.
  h.result = 0;
  h.script = [](MemCallbackSink& events) { Deliver(events, {42, 43}, 0); };
  ASSERT_TRUE(h.zip.Process(data));
  EXPECT_EQ(h.zip.ErrorText(), "");
  EXPECT_EQ(data, (ByteArray{42, 43}));  // nothing of the failed run's 7 bytes

  h.script = [](MemCallbackSink& events) { Deliver(events, {44}, 0); };
  ASSERT_TRUE(h.zip.Process(data));
  EXPECT_EQ(data, (ByteArray{44}));
  EXPECT_EQ(h.log.created, 3);
}

// The error starts in SetAction, inside the run. Process must let it through with number, source
// and description unchanged, and still destroy the engine and leave the array alone.
TEST(ZipMemRun, ErrorFromTheEngineReleasesItAndPassesThrough) {
  Harness h;
  h.script = [](MemCallbackSink&) { throw Error(1234, "Engine", "engine broke"); };
  ByteArray data = {1, 2};
  try {
    h.zip.Process(data);
    FAIL() << "no error raised";
  } catch (const Error& e) {
    EXPECT_EQ(e.Number(), 1234);
    EXPECT_EQ(e.Source(), "Engine");
    EXPECT_EQ(e.Description(), "engine broke");
  }
  EXPECT_EQ(h.log.alive, 0);
  EXPECT_EQ(data, (ByteArray{1, 2}));
}

TEST(ZipMemRun, MissingEngineIsAnError) {
  // This factory returns an empty pointer, which must end in an Error and not in a false return,
  // with the input kept.
  CZipLibMemToMem zip([](std::int32_t, MemCallbackSink&, const compress::EngineSettings&) {
    return std::unique_ptr<compress::MemEngine>();
  });
  ByteArray data = {1};
  EXPECT_THROW(zip.Process(data), Error);
  EXPECT_EQ(data, ByteArray{1});
}

TEST(ZipMemRun, EngineGetsTheSettings) {
  // Filled by the factory when Process asks for an engine, so it shows the settings as they stood
  // at the start of that run.
  compress::EngineSettings seen{};
  EngineLog log;
  CZipLibMemToMem zip([&](std::int32_t, MemCallbackSink& events, const compress::EngineSettings& settings) {
    seen = settings;
    return std::make_unique<ScriptedEngine>(events, log, nullptr, 0);
  });
  // The defaults are read before the setters change them; the size limit is the largest 32-bit
  // signed value.
  EXPECT_EQ(zip.MaxOutputSize(), 2147483647);
  EXPECT_EQ(zip.CompressionLevel(), 3);
  zip.SetMaxOutputSize(777);
  zip.SetCompressionLevel(12);
  ByteArray data = {1};
  ASSERT_TRUE(zip.Process(data));
  EXPECT_EQ(seen.maxOutputSize, 777);
  EXPECT_EQ(seen.compressionLevel, 12);
}

TEST(ZipMemTexts, TablesOfBothEngines) {
  struct Case {
    std::int32_t code;
    const char* zip;
    const char* unzip;
  };
  // The rows also probe codes without an entry, below, between and above the listed ones, such as
  // -2, 22, 40 and 2147483647; these must give an empty text. Several codes differ by direction: 9
  // is a user interrupt for one and a missing file for the other.
  const std::vector<Case> cases = {
      {-2, "", ""},
      {-1, "Used by procname(), zipbare()", ""},
      {0, "Success", "Success"},
      {1, "", ""},
      {2, "Unexpected end of zip file", "Unexpected end of zip file"},
      {3, "Zip file structure error", "Structure error in zip file"},
      {4, "Out of memory", "Out of memory"},
      {5, "Internal logic error", "Out of memory"},
      {6, "Entry too large to split", ""},
      {7, "Invalid comment format", ""},
      {8, "Zip test (-T) failed or out of memory", ""},
      {9, "User interrupt or termination", "File not found error"},
      {10, "Error using a temp file", ""},
      {11, "Read or seek error", "Nothing to do"},
      {12, "Nothing to do", "Nothing to do"},
      {13, "Missing or empty zip file", ""},
      {14, "Error writing to a file", ""},
      {15, "Couldn't open to write", ""},
      {16, "Bad command line", ""},
      {17, "Could Not Complete Operation", ""},
      {18, "Could not open a specified file to read", ""},
      {19, "Media error or HW failure", ""},
      {20, "Invalid combination of control parameters", ""},
      {21, "Improper use of a Multi-Volume Zip file", ""},
      {22, "", ""},
      {25, "", "Index out of bounds"},
      {28, "", "Error creating output file"},
      {29, "", "Error opening output file"},
      {39, "", "Crc error"},
      {40, "", ""},
      {41, "", "File skipped, encrypted"},
      {42, "", "Unknown compression method"},
      {46, "", "Can't unzip a volume item"},
      {47, "", "Bad command structure"},
      {48, "", "User cancelled this operation"},
      {49, "", "User skipped this operation"},
      {50, "", "Disk full"},
      {51, "", ""},
      {2147483647, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZipErrorText(c.code), c.zip) << c.code;
    EXPECT_EQ(UnZipErrorText(c.code), c.unzip) << c.code;
  }
}

}  // namespace
}  // namespace swmail
