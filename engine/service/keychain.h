// Generic passwords by account under one service name (the application identifier): the
// Secret Service through libsecret, or memory for tests. A missing item is told apart from
// every other failure.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/service/error.h"

namespace tundro {

struct KeychainError {
    enum class Kind { NotFound, Failed };
    Kind kind = Kind::Failed;
    std::string description;

    bool not_found() const { return kind == Kind::NotFound; }
    const std::string& message() const { return description; }
};

// Error::Keychain with the failure's own description.
Error to_error(const KeychainError& e);

class Keychain {
  public:
    virtual ~Keychain() = default;
    // The password text of the account's item; NotFound when there is none.
    virtual std::expected<std::string, KeychainError> get(std::string_view account) = 0;
    // Creates or replaces the item.
    virtual std::expected<void, KeychainError> set(std::string_view account,
                                                   std::string_view secret) = 0;
    // Deletes the item; NotFound when there was none.
    virtual std::expected<void, KeychainError> remove(std::string_view account) = 0;
};

// Items in the Secret Service's default collection with the attributes service and account.
class SecretServiceKeychain final : public Keychain {
  public:
    explicit SecretServiceKeychain(std::string service);
    std::expected<std::string, KeychainError> get(std::string_view account) override;
    std::expected<void, KeychainError> set(std::string_view account,
                                           std::string_view secret) override;
    std::expected<void, KeychainError> remove(std::string_view account) override;

  private:
    std::string service_;
};

// Items in memory, with switches that make the next operations fail (tests).
class MemoryKeychain final : public Keychain {
  public:
    std::expected<std::string, KeychainError> get(std::string_view account) override;
    std::expected<void, KeychainError> set(std::string_view account,
                                           std::string_view secret) override;
    std::expected<void, KeychainError> remove(std::string_view account) override;

    void fail_reads(bool on);
    void fail_writes(bool on);
    void fail_removes(bool on);
    bool contains(std::string_view account) const;
    std::size_t writes() const;

  private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string, std::less<>> items_;
    bool fail_reads_ = false;
    bool fail_writes_ = false;
    bool fail_removes_ = false;
    std::size_t writes_ = 0;
};

}  // namespace tundro
