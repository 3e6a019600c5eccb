/*
 * Keeps idle transfer handles for reuse and lets them share DNS results and TLS sessions. A slot
 * leaves the free list in take() and belongs to the caller until give() puts it back, so no two
 * threads hold the same one.
 */
#include "base/http_pool.h"

#include <algorithm>

namespace base {
namespace {

std::once_flag global_init_once;

// One mutex per kind of data, so DNS lookups don't wait for TLS sessions. Shared and exclusive
// access both lock exclusively.
void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<HttpClient::Pool*>(user)->locks.at(static_cast<std::size_t>(data)).lock();
}
void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<HttpClient::Pool*>(user)->locks.at(static_cast<std::size_t>(data)).unlock();
}

}  // namespace

HttpClient::Pool::Pool(HttpOptions opts) : options(std::move(opts)) {
    std::call_once(global_init_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    share.reset(curl_share_init());
    if (share) {
        curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &lock);
        curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &unlock);
        // The callbacks get this pointer back, so the pool must stay at its address while the
        // share exists.
        curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
        // Connections are not shared here: libcurl does not support sharing them between
        // threads; each slot's multi handle keeps its own instead.
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
}

std::unique_ptr<http_detail::Slot> HttpClient::Pool::take(std::string_view origin) {
    {
        const std::scoped_lock guard(free_mutex);
        if (!free.empty()) {
            // Searches from the back, so the slot returned last wins among equals.
            auto it = std::find_if(free.rbegin(), free.rend(),
                                   [&](const auto& s) { return s->origin == origin; });
            if (it == free.rend()) it = free.rbegin();
            auto slot = std::move(*it);
            // A reverse iterator's base() lies one element further on, hence next(): for a match
            // at index 1, it.base() is index 2 and next(it).base() index 1.
            free.erase(std::next(it).base());
            return slot;
        }
    }
    auto slot = std::make_unique<http_detail::Slot>();
    slot->easy.reset(curl_easy_init());
    slot->multi.reset(curl_multi_init());
    if (!slot->easy || !slot->multi) return nullptr;
    curl_multi_setopt(slot->multi.get(), CURLMOPT_MAXCONNECTS, 1L);
    return slot;
}

void HttpClient::Pool::give(std::unique_ptr<http_detail::Slot> slot) {
    const std::scoped_lock guard(free_mutex);
    // When the list is full, the slot is destroyed with the parameter, after the guard has
    // released the mutex.
    if (free.size() < options.max_idle_connections) free.push_back(std::move(slot));
}

}  // namespace base
