#include "config/SecretService.h"

#include <libsecret/secret.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "common/HarUtils.h"

namespace velm {
namespace {

constexpr char kServiceName[] = "org.freedesktop.secrets";

// Set once an operation missed its deadline: its thread may never come back, and the next one would hang
// the same way.
std::atomic<bool> g_abandoned{false};

struct GObjectFree {
  void operator()(gpointer object) const { g_object_unref(object); }
};
using BusPtr = std::unique_ptr<GDBusConnection, GObjectFree>;
using CancellablePtr = std::unique_ptr<GCancellable, GObjectFree>;
struct VariantFree {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using VariantPtr = std::unique_ptr<GVariant, VariantFree>;
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

std::string TakeMessage(GError* error) {
  std::unique_ptr<GError, ErrorFree> owned(error);
  return error ? error->message : "unknown error";
}

// The items' schema: the product's name, the setting and the configuration file it belongs to.
const SecretSchema& Schema() {
  static const std::string name = LowerAscii(GetBranding().InternalName) + ".Setting";
  static const SecretSchema schema = {name.c_str(),
                                      SECRET_SCHEMA_NONE,
                                      {{"setting", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"config", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                                      0,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr,
                                      nullptr};
  return schema;
}

// A session bus that the environment names. Without DBUS_SESSION_BUS_ADDRESS, the systemd user bus of
// XDG_RUNTIME_DIR is what GLib would take; anything else would make GLib start a bus of its own.
bool SessionBusNamed(std::string& why) {
  // "disabled:" is GLib's way to say "no session bus" (tests, services).
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) {
    if (std::string_view(address).starts_with("disabled:")) {
      why = TSecretService::kNoSessionBus;
      return false;
    }
    return true;
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if (runtime && *runtime && std::filesystem::exists(std::filesystem::path(runtime) / "bus", ec)) return true;
  why = TSecretService::kNoSessionBus;
  return false;
}

VariantPtr Call(GDBusConnection* bus, const char* service, const char* path, const char* interface,
                const char* method, GVariant* args, const GVariantType* reply, int timeoutMs,
                std::string& why) {
  GError* error = nullptr;
  GVariant* result = g_dbus_connection_call_sync(bus, service, path, interface, method, args, reply,
                                                 G_DBUS_CALL_FLAGS_NONE, timeoutMs, nullptr, &error);
  // A service that does not answer a plain property read is hung: later callers should not wait for it.
  if (!result && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) g_abandoned = true;
  if (!result) why = TakeMessage(error);
  return VariantPtr(result);
}

// The check without prompts described in the header. Runs on the operation's thread.
bool Usable(int timeoutMs, std::string& why) {
  if (!SessionBusNamed(why)) return false;
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  if (!bus) {
    why = "session bus: " + TakeMessage(error);
    return false;
  }
  VariantPtr owned =
      Call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
           g_variant_new("(s)", kServiceName), G_VARIANT_TYPE("(b)"), timeoutMs, why);
  if (!owned) return false;
  gboolean hasOwner = FALSE;
  g_variant_get(owned.get(), "(b)", &hasOwner);
  if (!hasOwner) {
    VariantPtr names =
        Call(bus.get(), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
             "ListActivatableNames", nullptr, G_VARIANT_TYPE("(as)"), timeoutMs, why);
    bool activatable = false;
    if (names) {
      GVariantIter* iter = nullptr;
      const char* name = nullptr;
      g_variant_get(names.get(), "(as)", &iter);
      while (g_variant_iter_next(iter, "&s", &name))
        if (std::string(name) == kServiceName) activatable = true;
      g_variant_iter_free(iter);
    }
    if (!activatable) {
      why = "no Secret Service on the session bus";
      return false;
    }
  }
  // The default collection, asked for without loading items: "/" when there is none (a store would then
  // prompt to create one).
  VariantPtr alias =
      Call(bus.get(), kServiceName, "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
           g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), timeoutMs, why);
  if (!alias) return false;
  const char* path = nullptr;
  g_variant_get(alias.get(), "(&o)", &path);
  const std::string collection = path ? path : "/";
  if (collection == "/") {
    why = "the Secret Service has no default keyring";
    return false;
  }
  VariantPtr locked = Call(bus.get(), kServiceName, collection.c_str(), "org.freedesktop.DBus.Properties",
                           "Get", g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"),
                           G_VARIANT_TYPE("(v)"), timeoutMs, why);
  if (!locked) return false;
  GVariant* inner = nullptr;
  g_variant_get(locked.get(), "(v)", &inner);
  VariantPtr value(inner);
  if (g_variant_is_of_type(value.get(), G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value.get())) {
    why = "the default keyring is locked";
    return false;
  }
  return true;
}

// What one operation hands back from its thread.
struct Outcome {
  TSecretService::TResult result = TSecretService::TResult::Unavailable;
  std::string value;
  std::string why;
};

// Runs op (after the check) on a thread of its own and waits for it until the deadline. op runs with a
// cancellable that is cancelled at the deadline.
template <class Op>
Outcome RunBounded(Op op) {
  if (g_abandoned) return {TSecretService::TResult::Unavailable, {}, "an earlier call did not return"};
  // lock guards done and outcome between the operation's thread and the waiting caller
  struct Shared {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    Outcome outcome;
    CancellablePtr cancel{g_cancellable_new()};
  };
  auto shared = std::make_shared<Shared>();
  // The check's calls answer at once from a working service; the rest of the deadline is the operation's.
  const int timeoutMs = static_cast<int>(TSecretService::kDeadline.count() / 2);
  // Detached: a call stuck on a prompt must not hold up the caller, nor the process when it ends.
  std::thread([shared, op = std::move(op), timeoutMs]() mutable {
    Outcome outcome;
    if (Usable(timeoutMs, outcome.why)) outcome = op(shared->cancel.get());
    std::lock_guard hold(shared->lock);
    shared->outcome = std::move(outcome);
    shared->done = true;
    shared->changed.notify_all();
  }).detach();
  std::unique_lock hold(shared->lock);
  if (!shared->changed.wait_for(hold, TSecretService::kDeadline, [&] { return shared->done; })) {
    g_cancellable_cancel(shared->cancel.get());
    g_abandoned = true;
    return {TSecretService::TResult::Unavailable, {}, "the Secret Service did not answer in time"};
  }
  return std::move(shared->outcome);
}

Outcome Failed(GError* error) { return {TSecretService::TResult::Unavailable, {}, TakeMessage(error)}; }

}  // namespace

TSecretService::TResult TSecretService::Lookup(const std::filesystem::path& file, const std::string& key,
                                               std::string& value, std::string& why) {
  Outcome outcome = RunBounded([file = file.string(), key](GCancellable* cancel) {
    GError* error = nullptr;
    gchar* found = secret_password_lookup_sync(&Schema(), cancel, &error, "setting", key.c_str(), "config",
                                               file.c_str(), nullptr);
    if (error) return Failed(error);
    if (!found) return Outcome{TResult::NotFound, {}, {}};
    Outcome ok{TResult::Ok, found, {}};
    secret_password_free(found);  // wipes the copy
    return ok;
  });
  value = std::move(outcome.value);
  why = std::move(outcome.why);
  return outcome.result;
}

TSecretService::TResult TSecretService::Store(const std::filesystem::path& file, const std::string& key,
                                              const std::string& value, std::string& why) {
  const std::string label = GetBranding().ProductName + ": " + key + " of " + file.string();
  Outcome outcome = RunBounded([file = file.string(), key, value, label](GCancellable* cancel) {
    GError* error = nullptr;
    if (!secret_password_store_sync(&Schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value.c_str(),
                                    cancel, &error, "setting", key.c_str(), "config", file.c_str(), nullptr))
      return Failed(error);
    return Outcome{TResult::Ok, {}, {}};
  });
  why = std::move(outcome.why);
  return outcome.result;
}

TSecretService::TResult TSecretService::Clear(const std::filesystem::path& file, const std::string& key,
                                              std::string& why) {
  Outcome outcome = RunBounded([file = file.string(), key](GCancellable* cancel) {
    GError* error = nullptr;
    secret_password_clear_sync(&Schema(), cancel, &error, "setting", key.c_str(), "config", file.c_str(),
                               nullptr);
    if (error) return Failed(error);
    return Outcome{TResult::Ok, {}, {}};
  });
  why = std::move(outcome.why);
  return outcome.result;
}

}  // namespace velm
