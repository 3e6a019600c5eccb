/*
 * Stores secrets by service and account, either through libsecret's blocking calls or in a
 * mutex-guarded map with failure switches. Both implementations report a missing item as NotFound
 * and everything else as Failed, so callers can treat them alike. In the libsecret calls the error
 * is examined before the result, because an empty result alone does not tell a failure from a
 * missing item.
 */
#include "engine/service/keychain.h"

#include <libsecret/secret.h>

namespace tundro {
namespace {

// Shared by lookup, store and clear, which must agree for an item to be found again. With
// SECRET_SCHEMA_NONE the schema name is matched too, so changing it or an attribute name hides
// items stored earlier. The null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"io.orvel.tundro.Password",
                                   SECRET_SCHEMA_NONE,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// unique_ptr skips its deleter for null, so g_error_free is reached only with a real error.
struct GErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorHandle = std::unique_ptr<GError, GErrorFree>;

// e may be null: a store can report false without setting an error, and the text then ends in
// "unknown failure".
KeychainError failed(const GError* e, std::string_view what) {
    return {KeychainError::Kind::Failed,
            std::string(what) + ": " + (e != nullptr ? e->message : "unknown failure")};
}

KeychainError not_found() {
    return {KeychainError::Kind::NotFound, "no such item"};
}
// Of kind Failed, so that a switched-on failure is not mistaken for a missing item.
KeychainError injected() {
    return {KeychainError::Kind::Failed, "the keychain is unavailable"};
}

}  // namespace

// The kind is lost here. A caller that treats a missing item differently must ask not_found()
// before converting.
Error to_error(const KeychainError& e) {
    return Error::Keychain{e.description};
}

SecretServiceKeychain::SecretServiceKeychain(std::string service) : service_(std::move(service)) {}

std::expected<std::string, KeychainError> SecretServiceKeychain::get(std::string_view account) {
    // libsecret takes C strings and a string_view need not end in a null byte, hence the copy.
    const std::string name(account);
    GError* raw = nullptr;
    // The attribute names and values are variadic; the last nullptr ends them and must stay.
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &raw, "service",
                                                service_.c_str(), "account", name.c_str(), nullptr);
    // Takes ownership after the call has filled raw, so each return below frees the error.
    const ErrorHandle error(raw);
    if (error) return std::unexpected(failed(error.get(), "reading an item"));
    if (secret == nullptr) return std::unexpected(not_found());
    // The text is copied out before libsecret's buffer is released with its own function, which
    // also wipes it.
    std::string out(secret);
    secret_password_free(secret);
    return out;
}

std::expected<void, KeychainError> SecretServiceKeychain::set(std::string_view account,
                                                              std::string_view secret) {
    const std::string name(account);
    const std::string text(secret);
    // Only a label for people, such as "app token" for service "app" and account "token"; lookups
    // go by the attributes.
    const std::string label = service_ + " " + name;
    GError* raw = nullptr;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(), nullptr, &raw, "service",
        service_.c_str(), "account", name.c_str(), nullptr);
    const ErrorHandle error(raw);
    // Either sign of failure counts, and failed() copes with the case where only ok is false.
    if (!ok || error) return std::unexpected(failed(error.get(), "writing an item"));
    return {};
}

std::expected<void, KeychainError> SecretServiceKeychain::remove(std::string_view account) {
    const std::string name(account);
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_sync(
        schema(), nullptr, &raw, "service", service_.c_str(), "account", name.c_str(), nullptr);
    const ErrorHandle error(raw);
    if (error) return std::unexpected(failed(error.get(), "deleting an item"));
    // False without an error means that nothing matched.
    if (!removed) return std::unexpected(not_found());
    return {};
}

std::expected<std::string, KeychainError> MemoryKeychain::get(std::string_view account) {
    const std::scoped_lock lock(mutex_);
    // Tested before the lookup, so while the switch is on even a missing account answers Failed,
    // not NotFound.
    if (fail_reads_) return std::unexpected(injected());
    const auto it = items_.find(account);
    if (it == items_.end()) return std::unexpected(not_found());
    // Returns a copy made under the lock, so a later set or remove cannot affect what the caller
    // holds.
    return it->second;
}

std::expected<void, KeychainError> MemoryKeychain::set(std::string_view account,
                                                       std::string_view secret) {
    const std::scoped_lock lock(mutex_);
    // An injected failure leaves both the old item and the write count as they were.
    if (fail_writes_) return std::unexpected(injected());
    items_.insert_or_assign(std::string(account), std::string(secret));
    // Counts creations and replacements alike, even when the new text equals the old one; removals
    // are not counted.
    ++writes_;
    return {};
}

std::expected<void, KeychainError> MemoryKeychain::remove(std::string_view account) {
    const std::scoped_lock lock(mutex_);
    if (fail_removes_) return std::unexpected(injected());
    const auto it = items_.find(account);
    if (it == items_.end()) return std::unexpected(not_found());
    items_.erase(it);
    return {};
}

// The switch holds for all later reads until it is turned off, and does not affect writes,
// removals or contains().
void MemoryKeychain::fail_reads(bool on) {
    const std::scoped_lock lock(mutex_);
    fail_reads_ = on;
}
void MemoryKeychain::fail_writes(bool on) {
    const std::scoped_lock lock(mutex_);
    fail_writes_ = on;
}
void MemoryKeychain::fail_removes(bool on) {
    const std::scoped_lock lock(mutex_);
    fail_removes_ = on;
}
// Looks at the map directly, so a test can check what is stored while reads are set to fail.
bool MemoryKeychain::contains(std::string_view account) const {
    const std::scoped_lock lock(mutex_);
    return items_.contains(account);
}
std::size_t MemoryKeychain::writes() const {
    const std::scoped_lock lock(mutex_);
    return writes_;
}

}  // namespace tundro
