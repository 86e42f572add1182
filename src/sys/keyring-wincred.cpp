// Windows Credential Manager back end of the credential store: one generic
// credential per secret, filed under a target name made of the key parts
// (see wincred-target.hpp), the secret's UTF-8 bytes as its blob, kept for
// the user on this machine. No tesk for Windows ever filed a secret without
// its registry, so there are no legacy entries here: `legacy` stays empty.
#include "sys/keyring.hpp"

#include "sys/secret.hpp"
#include "sys/win32-text.hpp"
#include "sys/wincred-target.hpp"

#include <wincred.h>

#include <mutex>
#include <vector>

namespace keyring {

namespace {

// The host-key check may write the registry from the SSH client's thread;
// each call works on one consistent listing.
std::mutex& storeMutex() {
    static std::mutex m;
    return m;
}

std::string failed(std::string_view what, DWORD code) {
    return std::string(what) + " in the Windows Credential Manager: " + win32::describe(code);
}

// The names are ASCII by construction.
std::wstring wideAscii(std::string_view s) { return std::wstring(s.begin(), s.end()); }

struct CredList {
    DWORD count = 0;
    PCREDENTIALW* items = nullptr;
    ~CredList() {
        if (!items) return;
        for (DWORD i = 0; i < count; ++i)
            if (items[i]->CredentialBlob) SecureZeroMemory(items[i]->CredentialBlob, items[i]->CredentialBlobSize);
        CredFree(items);
    }
};

// The application's credentials whose target starts with `prefix`; none
// found is an empty list.
std::expected<void, std::string> enumerate(const std::string& prefix, CredList& out) {
    std::wstring filter = wideAscii(prefix) + L"*";
    if (CredEnumerateW(filter.c_str(), 0, &out.count, &out.items)) return {};
    DWORD e = GetLastError();
    out.count = 0;
    if (e == ERROR_NOT_FOUND) return {};
    return std::unexpected(failed("listing the secrets failed", e));
}

// The credentials of `registry`, each with its key. Names this program did
// not write are passed over.
template <typename F>
std::expected<void, std::string> forEachOwn(std::string_view registry, F&& f) {
    CredList list;
    if (auto r = enumerate(wincred::registryPrefix(registry), list); !r) return r;
    for (DWORD i = 0; i < list.count; ++i) {
        const CREDENTIALW& c = *list.items[i];
        if (c.Type != CRED_TYPE_GENERIC || !c.TargetName) continue;
        auto parts = wincred::parseTarget(win32::utf8(c.TargetName));
        if (!parts || parts->registry != registry) continue;
        f(Key{std::move(parts->remote), std::move(parts->place)}, c);
    }
    return {};
}

std::expected<std::wstring, std::string> targetOf(std::string_view registry, std::string_view remote,
                                                  std::string_view place) {
    std::string t = wincred::target(registry, remote, place);
    if (t.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH)
        return std::unexpected("the name of the secret of remote \"" + std::string(remote) +
                               "\" is too long for the Windows Credential Manager");
    return wideAscii(t);
}

}  // namespace

std::expected<void, std::string> check() {
    std::lock_guard lock(storeMutex());
    CredList list;
    return enumerate(std::string(kApplication) + "/", list);
}

std::expected<Stored, std::string> loadAll(std::string_view registry) {
    std::lock_guard lock(storeMutex());
    Stored out;
    auto r = forEachOwn(registry, [&](Key key, const CREDENTIALW& c) {
        std::string& value = out.own[std::move(key)];
        value.assign(reinterpret_cast<const char*>(c.CredentialBlob), c.CredentialBlob ? c.CredentialBlobSize : 0);
    });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<std::set<Key>, std::string> listAll(std::string_view registry) {
    std::lock_guard lock(storeMutex());
    std::set<Key> out;
    auto r = forEachOwn(registry, [&](Key key, const CREDENTIALW&) { out.insert(std::move(key)); });
    if (!r) return std::unexpected(r.error());
    return out;
}

std::expected<void, std::string> store(std::string_view registry, std::string_view remote, std::string_view place,
                                       std::string_view secret) {
    auto target = targetOf(registry, remote, place);
    if (!target) return std::unexpected(target.error());
    if (secret.size() > CRED_MAX_CREDENTIAL_BLOB_SIZE)
        return std::unexpected("the " + std::string(place) + " secret of remote \"" + std::string(remote) +
                               "\" is longer than the Windows Credential Manager keeps (" +
                               std::to_string(CRED_MAX_CREDENTIAL_BLOB_SIZE) + " bytes)");
    // What a user sees in the Credential Manager beside the coded name,
    // when the remote's name is text and it all fits.
    std::wstring comment;
    if (auto r = win32::wide(remote)) {
        auto g = win32::wide(registry);
        comment = L"tesk " + wideAscii(place) + L" password of remote " + *r + (g ? L" (" + *g + L")" : L"");
        if (comment.size() > CRED_MAX_STRING_LENGTH) comment.clear();
    }
    std::string blob(secret);
    CREDENTIALW c{};
    c.Type = CRED_TYPE_GENERIC;
    c.TargetName = target->data();
    c.Comment = comment.empty() ? nullptr : comment.data();
    c.CredentialBlobSize = DWORD(blob.size());
    c.CredentialBlob = blob.empty() ? nullptr : reinterpret_cast<LPBYTE>(blob.data());
    c.Persist = CRED_PERSIST_LOCAL_MACHINE;
    std::lock_guard lock(storeMutex());
    BOOL ok = CredWriteW(&c, 0);
    DWORD e = GetLastError();
    secret::wipe(blob);
    if (!ok) return std::unexpected(failed("storing the secret failed", e));
    return {};
}

std::expected<void, std::string> remove(std::string_view registry, std::string_view remote, std::string_view place) {
    auto target = targetOf(registry, remote, place);
    if (!target) return std::unexpected(target.error());
    std::lock_guard lock(storeMutex());
    if (CredDeleteW(target->c_str(), CRED_TYPE_GENERIC, 0)) return {};
    DWORD e = GetLastError();
    if (e == ERROR_NOT_FOUND) return {};
    return std::unexpected(failed("removing the secret failed", e));
}

}  // namespace keyring
