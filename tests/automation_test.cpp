// The automation objects as scripts use them through the C interface: objects released by a handler of
// their own events, handlers that fail, calls that would re-enter a busy object, the client's idle timeout,
// releases from another thread, and creation by ProgID against a registry that does not exist.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/environment.hpp"
#include "support/temp_folder.hpp"
#include "swmail/error.hpp"
#include "swmail/event_loop.hpp"
#include "swmail/swmail.h"
#include "swmail/sync_client.hpp"
#include "swmail/typelib.hpp"

namespace swmail {
namespace {

using test::ScopedEnvironment;
using test::TempFolder;

constexpr const char* kServerClsid = "{0A2412A2-E214-48F2-AF06-735E7A2D242E}";
constexpr const char* kClientClsid = "{FF79E6C8-B5B1-49FA-9DE5-73DA08F98A86}";

// An event sink of the host: a handler per event's dispatch identifier; a handler returns the status the
// sink gives back to the library.
struct Sink {
  using Handler = std::function<swmail_status(swmail_variant* args, size_t count)>;
  std::map<std::int32_t, Handler> handlers;

  static swmail_status Invoke(void* self, int32_t dispid, uint16_t, swmail_variant* args, size_t count,
                              swmail_variant*) {
    auto& sink = *static_cast<Sink*>(self);
    const auto it = sink.handlers.find(dispid);
    return it == sink.handlers.end() ? SWMAIL_S_OK : it->second(args, count);
  }
  static constexpr swmail_host_vtable kVtable{nullptr, &Sink::Invoke, nullptr};

  // Advises this sink to `object`.
  void AdviseTo(swmail_object* object) {
    swmail_object* handle = swmail_host_object(&kVtable, this);
    ASSERT_NE(handle, nullptr);
    std::uint32_t cookie = 0;
    ASSERT_EQ(swmail_advise(object, handle, &cookie), SWMAIL_S_OK) << swmail_last_error_description();
    swmail_release(handle);
  }
};

swmail_object* Create(const char* clsid) {
  swmail_object* object = nullptr;
  EXPECT_EQ(swmail_create(clsid, &object), SWMAIL_S_OK) << swmail_last_error_description();
  return object;
}

std::int32_t Dispid(swmail_object* object, const char* name) {
  std::int32_t dispid = 0;
  EXPECT_EQ(swmail_get_id_of_name(object, name, &dispid), SWMAIL_S_OK) << name;
  return dispid;
}

// Calls `name` with the arguments given; returns the status, with the result in `result` when wanted.
swmail_status Call(swmail_object* object, const char* name, uint16_t flags, std::vector<swmail_variant> args,
                   swmail_variant* result = nullptr) {
  const swmail_status status =
      swmail_invoke(object, Dispid(object, name), flags, args.data(), args.size(), result);
  for (swmail_variant& arg : args)
    swmail_variant_clear(&arg);
  return status;
}

swmail_variant I4(std::int32_t number) {
  swmail_variant value;
  swmail_variant_init(&value);
  swmail_variant_set_i4(&value, number);
  return value;
}

swmail_variant Text(const char* text) {
  swmail_variant value;
  swmail_variant_init(&value);
  swmail_variant_set_string(&value, text);
  return value;
}

swmail_variant Bytes(const ByteArray& bytes) {
  swmail_variant value;
  swmail_variant_init(&value);
  swmail_variant_set_bytes(&value, bytes.data(), bytes.size());
  return value;
}

// A listening server on loopback; returns its port.
std::int32_t Listen(swmail_object* server) {
  EXPECT_EQ(Call(server, "BindAddress", SWMAIL_PROPERTYPUT, {Text("127.0.0.1")}), SWMAIL_S_OK);
  EXPECT_EQ(Call(server, "StartListening", SWMAIL_METHOD, {I4(0), Text("client"), Text("server")}),
            SWMAIL_S_OK);
  swmail_variant port;
  swmail_variant_init(&port);
  EXPECT_EQ(Call(server, "LocalPort", SWMAIL_PROPERTYGET, {}, &port), SWMAIL_S_OK);
  return port.i4;
}

// A put through a C++ client on the same thread, whose calls run the server's events meanwhile.
bool Put(std::int32_t port, const ByteArray& data) {
  CSyncClient client;
  client.SetIdleTimeout(std::chrono::seconds(10));
  return client.SendTo(data, "127.0.0.1", port, "client", "server");
}

TEST(AutomationLifetime, AnObjectReleasedInsideItsOwnEventLivesUntilTheEventHasReturned) {
  // Each of the server's events whose handler drops the last reference to the server.
  for (const std::int32_t event : {2 /*OnSink*/, 4 /*OnConnectRequest*/, 5 /*OnProgress*/}) {
    SCOPED_TRACE(event);
    swmail_object* server = Create(kServerClsid);
    Sink sink;
    int raised = 0;
    sink.handlers[4] = [](swmail_variant* args, size_t) {
      swmail_variant_set_bool(&args[0], 1);
      return SWMAIL_S_OK;
    };
    const Sink::Handler accept = sink.handlers[4];
    sink.handlers[event] = [&, accept](swmail_variant* args, size_t count) {
      if (event == 4)
        accept(args, count);
      if (raised++ == 0) {
        EXPECT_EQ(swmail_release(server), SWMAIL_S_OK);
      }
      return SWMAIL_S_OK;
    };
    sink.AdviseTo(server);
    const std::int32_t port = Listen(server);
    const bool sent = Put(port, ByteArray(100000, 'x'));
    swmail_pump();  // the outermost call: the server ends when it returns
    EXPECT_GE(raised, 1);
    if (event == 2) {
      EXPECT_TRUE(sent) << "the put was handed to OnSink whole";
    }
  }
}

TEST(AutomationHandlers, AFailedOnSinkIsAPutNotTaken) {
  swmail_object* server = Create(kServerClsid);
  Sink sink;
  std::vector<std::string> errors;
  sink.handlers[4] = [](swmail_variant* args, size_t) {
    swmail_variant_set_bool(&args[0], 1);
    return SWMAIL_S_OK;
  };
  sink.handlers[2] = [](swmail_variant*, size_t) {
    swmail_set_error(5, "StoreSales", "the sales table is full");
    return SWMAIL_DISP_E_EXCEPTION;
  };
  sink.handlers[1] = [&](swmail_variant* args, size_t) {
    errors.emplace_back(static_cast<const char*>(args[0].data), args[0].size);
    return SWMAIL_S_OK;
  };
  sink.AdviseTo(server);
  const std::int32_t port = Listen(server);
  EXPECT_FALSE(Put(port, ByteArray(5000, 'y'))) << "the store must not believe its data was taken";
  swmail_pump();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("the sales table is full"), std::string::npos) << errors.front();

  // A handler that puts a text where the event wants bytes fails the get the same way.
  sink.handlers[2] = nullptr;
  sink.handlers.erase(2);
  sink.handlers[3] = [](swmail_variant* args, size_t) {
    return swmail_variant_set_string(&args[0], "prices");
  };
  errors.clear();
  CSyncClient client;
  client.SetIdleTimeout(std::chrono::seconds(10));
  EXPECT_EQ(client.GetFrom("127.0.0.1", port, "client", "server"), ByteArray());
  EXPECT_NE(client.LastOutcome(), SyncOutcome::Ok);
  swmail_pump();
  ASSERT_FALSE(errors.empty());
  EXPECT_NE(errors.front().find("OnSource"), std::string::npos) << errors.front();
  swmail_release(server);
}

TEST(AutomationHandlers, ACallThatWouldReenterABusyObjectIsRefusedAndTheRunningCallGoesOn) {
  swmail_object* server = Create(kServerClsid);
  Sink serverSink;
  ByteArray sunk;
  serverSink.handlers[4] = [](swmail_variant* args, size_t) {
    swmail_variant_set_bool(&args[0], 1);
    return SWMAIL_S_OK;
  };
  serverSink.handlers[2] = [&](swmail_variant* args, size_t) {
    const auto* bytes = static_cast<const std::uint8_t*>(args[0].data);
    sunk.assign(bytes, bytes + args[0].size);
    return SWMAIL_S_OK;
  };
  serverSink.AdviseTo(server);
  const std::int32_t port = Listen(server);

  swmail_object* client = Create(kClientClsid);
  Sink clientSink;
  std::vector<swmail_status> nested;
  std::string refusal;
  bool entered = false;
  clientSink.handlers[2] = [&](swmail_variant*, size_t) {
    if (!entered) {
      entered = true;
      nested.push_back(Call(client, "GetFrom", SWMAIL_METHOD,
                            {Text("127.0.0.1"), I4(port), Text("client"), Text("server")}));
      refusal = swmail_last_error_description();
      swmail_variant state;
      swmail_variant_init(&state);
      nested.push_back(Call(client, "State", SWMAIL_PROPERTYGET, {}, &state));  // a read is harmless
    }
    return SWMAIL_S_OK;
  };
  clientSink.AdviseTo(client);
  const ByteArray data(300000, 'z');
  swmail_variant ok;
  swmail_variant_init(&ok);
  ASSERT_EQ(Call(client, "SendTo", SWMAIL_METHOD,
                 {Bytes(data), Text("127.0.0.1"), I4(port), Text("client"), Text("server")}, &ok),
            SWMAIL_S_OK);
  ASSERT_EQ(nested.size(), 2u);
  EXPECT_EQ(nested[0], SWMAIL_RPC_E_CALL_REJECTED);
  EXPECT_NE(refusal.find("SendTo"), std::string::npos) << refusal;
  EXPECT_EQ(nested[1], SWMAIL_S_OK);
  EXPECT_EQ(ok.i4, -1) << "the running put goes on";
  EventLoop::ForThisThread().RunUntil([&] { return !sunk.empty(); },
                                      EventLoop::Clock::now() + std::chrono::seconds(10));
  EXPECT_EQ(sunk, data);
  swmail_release(client);
  swmail_release(server);
}

TEST(AutomationMembers, TheClientsIdleTimeoutIsInMillisecondsWithASaneMinimum) {
  swmail_object* client = Create(kClientClsid);
  struct Case {
    std::int32_t value;
    bool accepted;
  };
  for (const Case c : {Case{0, false}, {-5, false}, {10, false}, {999, false}, {1000, true}, {60000, true}}) {
    SCOPED_TRACE(c.value);
    const swmail_status status = Call(client, "IdleTimeout", SWMAIL_PROPERTYPUT, {I4(c.value)});
    if (c.accepted) {
      EXPECT_EQ(status, SWMAIL_S_OK);
    } else {
      EXPECT_EQ(status, SWMAIL_DISP_E_EXCEPTION);
      EXPECT_EQ(swmail_last_error_number(), 5);
      EXPECT_NE(std::string(swmail_last_error_description()).find("milliseconds"), std::string::npos);
    }
  }
  swmail_variant value;
  swmail_variant_init(&value);
  EXPECT_EQ(Call(client, "IdleTimeout", SWMAIL_PROPERTYGET, {}, &value), SWMAIL_S_OK);
  EXPECT_EQ(value.i4, 60000);
  swmail_release(client);

  // The type library says the unit, for the get and the put alike.
  const InterfaceInfo& iface = FindClass("CSyncClient")->defaultInterface;
  int described = 0;
  for (const MemberInfo& member : iface.members) {
    if (std::string_view(member.name) != "IdleTimeout")
      continue;
    ASSERT_NE(MemberHelp(iface, member), nullptr);
    EXPECT_NE(std::string(MemberHelp(iface, member)).find("in milliseconds"), std::string::npos);
    ++described;
  }
  EXPECT_EQ(described, 2);
}

// Whether something listens on the port of 127.0.0.1.
bool Listening(std::int32_t port) {
  CSyncClient probe;
  probe.SetIdleTimeout(std::chrono::seconds(2));
  probe.GetFrom("127.0.0.1", port, "nobody", "nothing");
  return probe.LastOutcome() != SyncOutcome::ConnectFailed;
}

TEST(AutomationThreads, AReleaseFromAnotherThreadEndsTheObjectOnItsOwnThread) {
  // The owner thread lives on: the release is queued to its loop.
  std::atomic<swmail_object*> server{nullptr};
  std::atomic<std::int32_t> port{0};
  std::atomic<bool> released{false};
  std::atomic<bool> stop{false};
  std::thread owner([&] {
    server = Create(kServerClsid);
    port = Listen(server.load());
    EventLoop::ForThisThread().RunUntil([&] { return released.load(); },
                                        EventLoop::Clock::now() + std::chrono::seconds(10));
    while (!stop)
      swmail_run_until(20);
  });
  while (port == 0)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(swmail_release(server), SWMAIL_S_OK);
  released = true;
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(Listening(port)) << "the server still listens after its last release";
  stop = true;
  owner.join();

  // The owner thread has ended: its objects end with it, and a later release frees what is left.
  std::thread([&] {
    server = Create(kServerClsid);
    port = Listen(server.load());
  }).join();
  EXPECT_FALSE(Listening(port)) << "a server of an ended thread still listens";
  swmail_variant state;
  swmail_variant_init(&state);
  EXPECT_EQ(Call(server, "State", SWMAIL_PROPERTYGET, {}, &state), SWMAIL_RPC_E_WRONG_THREAD);
  EXPECT_EQ(swmail_release(server), SWMAIL_S_OK);
}

TEST(AutomationValues, LentBytesAreReadInPlaceAndResultsAreHandedOverWhole) {
  swmail_object* zip = Create("{62F5E114-FCAC-43B3-87EA-8D4EADBF459E}");
  const ByteArray original(1 << 20, 'q');
  swmail_variant data;
  swmail_variant_init(&data);
  ASSERT_EQ(swmail_variant_borrow_bytes(&data, original.data(), original.size()), SWMAIL_S_OK);
  swmail_variant ok;
  swmail_variant_init(&ok);
  ASSERT_EQ(swmail_invoke(zip, Dispid(zip, "Process"), SWMAIL_METHOD, &data, 1, &ok), SWMAIL_S_OK);
  EXPECT_EQ(ok.i4, -1);
  ASSERT_EQ(data.vt, SWMAIL_VT_BYTES) << "the compressed bytes replace the lent ones";
  ByteArray packed(static_cast<const std::uint8_t*>(data.data),
                   static_cast<const std::uint8_t*>(data.data) + data.size);
  EXPECT_LT(packed.size(), original.size());
  swmail_variant_clear(&data);  // frees the library's array (the sanitizers see a leak or a bad free)

  // Unpacking something that is not compressed fails and leaves the lent bytes where they were.
  EXPECT_EQ(Call(zip, "ZipMethod", SWMAIL_PROPERTYPUT, {I4(1)}), SWMAIL_S_OK);
  ASSERT_EQ(swmail_variant_borrow_bytes(&data, original.data(), original.size()), SWMAIL_S_OK);
  ASSERT_EQ(swmail_invoke(zip, Dispid(zip, "Process"), SWMAIL_METHOD, &data, 1, &ok), SWMAIL_S_OK);
  EXPECT_EQ(ok.i4, 0);
  EXPECT_EQ(data.vt, SWMAIL_VT_BYTES | SWMAIL_VT_BYREF);
  EXPECT_EQ(data.data, original.data());
  swmail_variant_clear(&data);  // leaves the caller's bytes alone

  // The unpacked bytes come back as they went in.
  data = Bytes(packed);
  ASSERT_EQ(swmail_invoke(zip, Dispid(zip, "Process"), SWMAIL_METHOD, &data, 1, &ok), SWMAIL_S_OK);
  EXPECT_EQ(ok.i4, -1);
  ASSERT_EQ(data.size, original.size());
  EXPECT_EQ(std::memcmp(data.data, original.data(), original.size()), 0);
  swmail_variant_clear(&data);
  swmail_release(zip);
}

TEST(AutomationRegistry, CreatingByProgIdLooksUpWithoutCreatingTheRegistry) {
  TempFolder folder;
  const std::filesystem::path missing = folder / "not" / "there" / "registry.db";
  const ScopedEnvironment chosen("SWMAIL_REGISTRY", missing.string());
  swmail_object* object = nullptr;
  EXPECT_EQ(swmail_create("SWMail.CSyncClient", &object), SWMAIL_REGDB_E_CLASSNOTREG);
  EXPECT_EQ(object, nullptr);
  EXPECT_FALSE(std::filesystem::exists(folder / "not")) << "a lookup created the registry's folders";
}

}  // namespace
}  // namespace swmail
