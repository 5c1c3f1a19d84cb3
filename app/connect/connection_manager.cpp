/*
 * Keeps the connected accounts, their keychain rows, the disconnect ledger and the renewal of
 * access tokens in step across threads and processes. Lasting changes go through withStateLock,
 * which rereads the file, lets a body change that copy, saves it and then replaces the copy in
 * memory. Refresh states live in memory beside it, and a separate machine decides their moves.
 * Renewal runs in rounds with growing waits, on the caller's thread or on one worker per account.
 * A Scope guards short in-memory steps; waits for the file lock, the keychain or the network stay
 * outside it.
 */
#include "app/connect/connection_manager.hpp"

#include <algorithm>

#include "app/connect/connect_copy.hpp"
#include "app/connect/manager_scope.hpp"
#include "base/durable_file.hpp"

namespace ConnectKit {

using brantel_engine::Err;

std::string ManagerError::text() const {
    if (const auto* s = std::get_if<StateError>(&cause)) return s->text();
    return std::get<KeychainError>(cause).description();
}

namespace {

TokenRefresher makeRefresher(const ConnectionManager::Options& o, Http& http) {
    TokenRefresher r(std::make_shared<KeychainGrantStore>(o.keychain), http, o.hosts,
                     o.buildSecrets);
    if (o.adjustRefresher) o.adjustRefresher(r);
    return r;
}

std::optional<Date> dateOf(const std::optional<Instant>& instant) {
    if (!instant) return std::nullopt;
    return Date(*instant);
}

std::optional<Instant> instantOf(const std::optional<Date>& date) {
    if (!date) return std::nullopt;
    // The state file stores whole seconds, so the fraction is cut downwards: 12:00:00.9 becomes
    // 12:00:00, and the stored expiry is not later than the real one.
    return std::chrono::floor<std::chrono::seconds>(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>(*date));
}

}  // namespace

// Members are initialized in the order the class declares them, not in the order written here.
// ownHttp_ must be declared before http_, http_ before refresher_, and state_ before
// stateDirectory_, because the later one reads the earlier.
ConnectionManager::ConnectionManager(ConnectState state, Options options)
    : keychain_(options.keychain),
      ownHttp_(options.http ? nullptr : std::make_unique<Http>()),
      http_(options.http ? options.http : ownHttp_.get()),
      hosts_(options.hosts),
      refresher_(makeRefresher(options, *http_)),
      state_(std::move(state)),
      postCredentialsUpdated_(std::move(options.postCredentialsUpdated)),
      stateDirectory_(state_.stateDirectory) {}

ConnectionManager::ConnectionManager(const std::filesystem::path& stateDirectory, Options options)
    : ConnectionManager(
          [&] {
              ConnectState s = ConnectState::load(stateDirectory);
              // load leaves stateDirectory absent; without this line the manager's saves would go
              // to the default folder.
              s.stateDirectory = stateDirectory;
              return s;
          }(),
          std::move(options)) {}

ConnectionManager::~ConnectionManager() {
    // The workers use this object, so they must end before its members go. Stop is requested of
    // all of them before the first join, so they wind down together, and the joins run outside the
    // lock.
    std::map<std::string, Renewal> renewals;
    {
        std::lock_guard lock(workersLock_);
        renewals.swap(renewals_);
    }
    for (auto& [key, renewal] : renewals) renewal.thread.request_stop();
    renewals.clear();  // joins
}

ConnectState ConnectionManager::state() const {
    Scope scope(*this);
    return state_;
}

std::map<std::string, RefreshState> ConnectionManager::refreshStates() const {
    Scope scope(*this);
    return refreshStates_;
}

std::int64_t ConnectionManager::connectEventVersion() const {
    Scope scope(*this);
    return connectEventVersion_;
}

// The running state is worked out on each call and not stored: while a run or a disconnect is
// counted, the saved lines come back as parked lines. commitLedgerStep calls this inside its own
// Scope, so scopes must nest on one thread.
ConnectionManager::LedgerState ConnectionManager::ledger() const {
    Scope scope(*this);
    const LedgerState stored = LedgerState::fromPersisted(state_.disconnectLedger);
    if (!ledgerRunInFlight_ && disconnectsRunning_ == 0) return stored;
    return LedgerState::disconnecting(stored.lines);
}

void ConnectionManager::setLedgerRunInFlight(bool running) {
    Scope scope(*this);
    ledgerRunInFlight_ = running;
}

bool ConnectionManager::ledgerRunInFlight() const {
    Scope scope(*this);
    return ledgerRunInFlight_ || disconnectsRunning_ > 0;
}

void ConnectionManager::setObserver(std::function<void(Change)> observer) {
    Scope scope(*this);
    observer_ = std::move(observer);
}

void ConnectionManager::setCredentialsUpdatedNotify(std::function<void()> hook) {
    Scope scope(*this);
    credentialsUpdatedNotify_ = std::move(hook);
    scope.notify(Change::credentialsUpdatedNotify);
}

// The observer hears only that the version moved; the event waits in pending_ until
// consumeConnectEvents empties the queue, so it is handed out once.
void ConnectionManager::emit(ConnectEvent event) {
    Scope scope(*this);
    pending_.push_back(std::move(event));
    ++connectEventVersion_;
    scope.notify(Change::connectEventVersion);
}

std::vector<ConnectionManager::ConnectEvent> ConnectionManager::consumeConnectEvents() {
    Scope scope(*this);
    return std::exchange(pending_, {});
}

// Makes one change in the order reread, change, save, publish. One section covers all four, so a
// change committed by another process is built upon and not overwritten. The body must edit the
// copy it is given, since that copy becomes both the file and the state in memory.
brantel_engine::Result<void, ManagerError> ConnectionManager::withStateLock(const StateBody& body) {
    return inSection([&]() -> brantel_engine::Result<void, ManagerError> {
        // What the file holds now: another process may have committed since we read it.
        ConnectState copy = state();
        const auto folder = stateDirectory_.value_or(ConnectState::stateDir());
        if (auto bytes =
                brantel_platform::durable_file::read_no_follow(folder / "connect-state.json"))
            if (auto onDisk = ConnectState::decoded(*bytes)) copy = std::move(*onDisk);
        // An error from the body returns here, before the save: file and memory keep their old
        // state, but keychain rows the body has already written stay.
        TRY(body(copy));  // keychain calls, under the write mutex only
        copy.stateDirectory = stateDirectory_;
        auto saved = copy.save();
        if (!saved.ok()) return Err{std::move(saved).error()};
        // Reached only after a successful save, so a failed one changes no memory and announces
        // nothing.
        Scope scope(*this);
        state_ = std::move(copy);
        scope.notify(Change::state);
        scope.later(credentialsUpdatedNotify_);
        scope.later(postCredentialsUpdated_);
        return {};
    });
}

brantel_engine::Result<void, ManagerError> ConnectionManager::commitConnection(
    Account account, std::optional<OAuthGrant> grant, const S3Credentials& credentials) {
    // An empty minted id counts as none, both for rowKind and in the stored entry.
    if (account.mintedID && account.mintedID->empty()) account.mintedID.reset();
    const auto provider = Provider::fromRaw(account.provider);
    const std::string destination = destinationID(provider, account.bucket);
    const auto plan = ConnectState::AccountRowWrite::plan(
        ConnectState::rowKind(grant.has_value(), account.mintedID), destination);
    TRY(withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
        for (const auto& write : plan) {
            using K = ConnectState::AccountRowWrite::Kind;
            switch (write.kind) {
                case K::grantRow:
                    if (grant) TRY(keychain_.writeOAuth(account.keychainAccount, *grant));
                    break;
                case K::storageKeyRow:
                    // This row is named by the id made from the bucket, while the grant row above
                    // is named by the account's own keychainAccount.
                    TRY(keychain_.writeS3(write.keychainAccount, credentials.accessKeyID,
                                          credentials.secretAccessKey, account.endpoint));
                    break;
                case K::stateFile:
                    // This changes only the copy; withStateLock writes the file after the whole
                    // plan has succeeded. Removing the old entry first keeps one entry per
                    // keychainAccount when an account is connected again, and moves it to the end.
                    std::erase_if(s.accounts, [&](const Account& a) {
                        return a.keychainAccount == account.keychainAccount;
                    });
                    s.accounts.push_back(account);
                    break;
            }
        }
        return {};
    }));
    RefreshTransition committed;
    bool write = false;
    {
        Scope scope(*this);
        const auto it = refreshStates_.find(account.keychainAccount);
        const std::optional<RefreshState> current =
            it == refreshStates_.end() ? std::nullopt : std::optional(it->second);
        committed = transition(current, RefreshEvent::of(RefreshEvent::Kind::committed));
        write = applyInMemory(scope, committed, account.keychainAccount);
    }
    if (write) persistNeedsReauth(account.keychainAccount, *committed.persistedNeedsReauth);
    emit({CompletedRun{provider.value_or(Provider::other), account.bucket, account.endpoint,
                       credentials.accessKeyID, credentials.secretAccessKey}});
    return {};
}

// Stores or drops the refresh state and tells the caller whether needsReauth still has to be
// written, which must wait until the Scope is closed. A flag that already has the wanted value
// asks for no write; an account missing from memory does ask, since the reread file may hold it.
bool ConnectionManager::applyInMemory(Scope& scope, const RefreshTransition& t,
                                      const std::string& key) {
    if (t.state)
        refreshStates_[key] = *t.state;
    else
        refreshStates_.erase(key);
    scope.notify(Change::refreshStates);
    if (!t.persistedNeedsReauth) return false;
    const auto it = std::find_if(state_.accounts.begin(), state_.accounts.end(),
                                 [&](const Account& a) { return a.keychainAccount == key; });
    return it == state_.accounts.end() || it->needsReauth != *t.persistedNeedsReauth;
}

// Best effort: a failed save is dropped, which leaves the old flag in file and memory while
// refreshStates_ already has the new state.
void ConnectionManager::persistNeedsReauth(const std::string& key, bool value) {
    (void)withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
        for (auto& a : s.accounts)
            if (a.keychainAccount == key) {
                a.needsReauth = value;
                break;
            }
        return {};
    });
}

RefreshTransition ConnectionManager::apply(const RefreshTransition& t, const std::string& key) {
    bool write = false;
    {
        Scope scope(*this);
        write = applyInMemory(scope, t, key);
    }
    if (write) persistNeedsReauth(key, *t.persistedNeedsReauth);
    return t;
}

// Returns the next state beside the write result, so it is known even when the save failed. The
// section around the second decision encloses withStateLock's own, so sections of one thread must
// nest.
std::pair<ConnectionManager::LedgerState, brantel_engine::Result<void, ManagerError>>
ConnectionManager::commitLedgerStep(const LedgerEvent& event) {
    // The next state and whether its lines change the stored ones; `next` is set either way.
    LedgerState next;
    auto decide = [&]() -> std::optional<std::vector<std::string>> {
        Scope scope(*this);
        next = LedgerState::transition(ledger(), event);
        auto lines = next.persistedLines();
        if (lines && *lines == state_.disconnectLedger) lines.reset();
        return lines;
    };
    // A first pass without the state lock, so an event that changes no stored line does not wait
    // for another process.
    if (!decide()) return {next, {}};
    // Decided again inside the section, where no other ledger write of this process comes
    // between the decision and the save.
    auto written = inSection([&]() -> brantel_engine::Result<void, ManagerError> {
        const auto lines = decide();
        if (!lines) return {};
        return withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
            s.disconnectLedger = *lines;
            return {};
        });
    });
    return {next, std::move(written)};
}

brantel_engine::Result<ConnectionManager::LedgerState, ManagerError>
ConnectionManager::commitLedger(const LedgerEvent& event) {
    auto [next, written] = commitLedgerStep(event);
    if (!written.ok()) return Err{std::move(written).error()};
    return next;
}

brantel_engine::Result<void, ManagerError> ConnectionManager::persistLedger(
    const std::vector<std::string>& texts) {
    using LedgerLine = ConnectState::LedgerLine;
    std::vector<LedgerLine> lines;
    // Turns sentences back into kinds by exact comparison. The legacy wording counts as the same
    // failure as the current one; any other text is kept word for word as a manual step.
    for (const auto& t : texts) {
        if (t == ConnectCopy::passwordRotationFailedLine() ||
            t == ConnectCopy::legacyRotationFailedLine)
            lines.push_back(LedgerLine::rotationFailed());
        else if (t == ConnectCopy::passwordRotatedLine())
            lines.push_back(LedgerLine::rotated());
        else
            lines.push_back(LedgerLine::manualStep(t));
    }
    TRY(commitLedger(LedgerEvent::sweepFound(std::move(lines))));
    return {};
}

brantel_engine::Result<void, ManagerError> ConnectionManager::clearLedger() {
    {
        Scope scope(*this);
        if (state_.disconnectLedger.empty()) return {};
    }
    return withStateLock([](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
        s.disconnectLedger.clear();
        return {};
    });
}

// Changes memory only. The next withStateLock starts from the file when that decodes, and so drops
// these lines.
void ConnectionManager::stageLedgerForSnapshots(std::vector<std::string> lines) {
    Scope scope(*this);
    state_.disconnectLedger = std::move(lines);
    scope.notify(Change::state);
}

void ConnectionManager::migrateStagedLedger() {
    Scope scope(*this);
    auto& ledger = state_.disconnectLedger;
    if (std::find(ledger.begin(), ledger.end(), ConnectCopy::legacyRotationFailedLine) ==
        ledger.end())
        return;
    if (auto lines = LedgerState::fromPersisted(ledger).persistedLines()) {
        ledger = std::move(*lines);
        scope.notify(Change::state);
    }
}

// Makes the id from the bucket alone; the provider is not used. " My Bucket.1 " becomes
// "my-bucket-1": the outer spaces go, letters are lowered, and the inner space and the dot turn
// into hyphens. If nothing is left, the id is "destination". It names the storage-key row, so
// under changed rules existing rows would no longer be found.
std::string ConnectionManager::destinationID(std::optional<Provider>, std::string_view bucket) {
    // Lower case (ASCII; every other character becomes "-" below anyway), then trim tabs and
    // spaces (U+0020, U+00A0 and the other space separators) at both ends; line breaks stay.
    std::string text(bucket);
    // Returns the size in bytes of the separator that starts at i, or that ends at i when working
    // from the end, and 0 for none. U+2003, for example, takes 3 bytes in UTF-8 and must go as a
    // whole.
    auto spaceAt = [&](size_t i, bool fromEnd) -> size_t {
        static const std::string_view separators[] = {
            " ",      "\t",     "\u00a0", "\u1680", "\u2000", "\u2001",
            "\u2002", "\u2003", "\u2004", "\u2005", "\u2006", "\u2007",
            "\u2008", "\u2009", "\u200a", "\u202f", "\u205f", "\u3000"};
        const std::string_view rest =
            fromEnd ? std::string_view(text).substr(0, i) : std::string_view(text).substr(i);
        for (const auto s : separators)
            if (fromEnd ? rest.ends_with(s) : rest.starts_with(s)) return s.size();
        return 0;
    };
    size_t begin = 0, end = text.size();
    while (begin < end)
        if (const size_t n = spaceAt(begin, false))
            begin += n;
        else
            break;
    while (end > begin)
        if (const size_t n = spaceAt(end, true))
            end -= n;
        else
            break;
    text = text.substr(begin, end - begin);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        const char lower = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '-') {
            out += lower;
        } else if (c < 0x80) {
            out += '-';
        } else if ((c & 0xC0) != 0x80) {
            out += '-';  // one hyphen per character, not per byte
        }
    }
    return out.empty() ? "destination" : out;
}

// The refresh driver

RefreshState ConnectionManager::refreshStateLocked(const std::string& key) const {
    // The caller holds a Scope. An unknown key counts as no expiry and no needsReauth. The result
    // is not stored, and the final dereference needs the loaded event to give a state in every
    // case.
    std::optional<Date> expiry;
    bool needsReauth = false;
    for (const auto& a : state_.accounts)
        if (a.keychainAccount == key) {
            expiry = dateOf(a.accessTokenExpiresAt);
            needsReauth = a.needsReauth;
            break;
        }
    const auto it = refreshStates_.find(key);
    const std::optional<RefreshState> current =
        it == refreshStates_.end() ? std::nullopt : std::optional(it->second);
    return *transition(current, RefreshEvent::loaded(expiry, needsReauth)).state;
}

RefreshState ConnectionManager::refreshState(const Account& account) const {
    Scope scope(*this);
    return refreshStateLocked(account.keychainAccount);
}

// Unlike apply, this also makes the transition, inside the same Scope as the store, so no other
// event for the key comes between reading the old state and setting the new one.
RefreshTransition ConnectionManager::applyEvent(const Account& account, const RefreshEvent& event) {
    const std::string& key = account.keychainAccount;
    RefreshTransition t;
    bool write = false;
    {
        Scope scope(*this);
        t = transition(refreshStateLocked(key), event);
        write = applyInMemory(scope, t, key);
    }
    if (write) persistNeedsReauth(key, *t.persistedNeedsReauth);
    return t;
}

std::optional<OAuthGrant> ConnectionManager::newestGrant(const std::string& key) {
    {
        // A renewed grant whose save failed is newer than the keychain row, whose refresh token
        // may already be spent, so it goes first.
        Scope scope(*this);
        if (const auto it = unstoredGrants_.find(key); it != unstoredGrants_.end())
            return it->second;
    }
    return readGrant(key);
}

std::optional<OAuthGrant> ConnectionManager::readGrant(const std::string& key) {
    auto read = refresher_.store->read(key);
    if (!read.ok()) return std::nullopt;
    return std::move(read).value();
}

// Returns true when the machine calls the grant fresh or a sweep has renewed and stored it, and
// false otherwise. force is passed to the machine, which makes the decision.
bool ConnectionManager::refreshIfNeeded(const Account& account, bool force, std::stop_token stop) {
    std::optional<OAuthGrant> grant;
    RefreshTransition decided;
    {
        // The machine step, the grant read and the decision with no other renewal's decision in
        // between. Neither step asks for a stored flag, so nothing here waits for the state lock.
        DecisionHold decision(*this);
        if (applyEvent(account, RefreshEvent::of(RefreshEvent::Kind::entryRequested)).action.kind !=
            RefreshAction::Kind::readGrant)
            return false;
        grant = readGrant(account.keychainAccount);
        const Date now = refresher_.now();
        // A token already past its expiry gives a negative difference and so counts as within the
        // window; a grant without an expiry does not.
        const bool within = grant && grant->expiresAt &&
                            *grant->expiresAt - now < std::chrono::duration<double>(renewalWindow);
        decided = applyEvent(account, RefreshEvent::grantRead(grant.has_value(), within, force));
    }
    if (decided.action.kind == RefreshAction::Kind::fresh) return true;
    // DecisionHold is released by now, so a long sweep does not hold up other decisions. The
    // dereference needs the machine to ask for a sweep only when a grant was read.
    if (decided.action.kind == RefreshAction::Kind::sweep)
        return refreshWithBackoff(account, *grant, decided.action.rounds, stop);
    return false;
}

// A round fails when the provider call or the save fails; a refusal or a cancellation ends the
// sweep at once. The outcome becomes one machine event at the end, except a refusal, which is
// reported where it happens.
bool ConnectionManager::refreshWithBackoff(const Account& account, const OAuthGrant& using_,
                                           std::int64_t rounds, std::stop_token stop) {
    const std::string key = account.keychainAccount;
    const auto provider = Provider::fromRaw(account.provider);
    rounds = std::max<std::int64_t>(1, rounds);
    using Outcome = TokenRefresher::RoundsOutcome;
    Outcome outcome = Outcome::exhausted;
    std::optional<Date> expiry;
    // A renewed grant whose row write failed: its refresh token may be spent at the provider, so
    // the next round stores this one again instead of asking for another.
    std::optional<OAuthGrant> unstored;
    {
        Scope scope(*this);
        if (const auto it = unstoredGrants_.find(key); it != unstoredGrants_.end())
            unstored = it->second;
    }
    for (std::int64_t k = 0; k < rounds; ++k) {
        bool failed = false;
        if (!unstored) {
            // Read again in each round, so a grant stored in the meantime is used; the caller's
            // grant serves only when no row can be read.
            const auto stored = readGrant(key);
            auto renewed = refresher_.refreshOnce(provider, stored.value_or(using_), stop);
            if (!renewed.ok()) {
                const auto& e = renewed.error();
                const APIError* api = e.api();
                if (api && (api->kind == APIError::Kind::invalidGrant || api->isUnauthorized())) {
                    applyEvent(account, RefreshEvent::of(RefreshEvent::Kind::roundRefused));
                    outcome = Outcome::refused;
                    break;
                }
                if (e.transport() && e.transport()->kind == HttpError::Kind::cancelled) {
                    outcome = Outcome::cancelled;
                    break;
                }
                failed = true;
            } else {
                unstored = std::move(renewed).value();
            }
        }
        if (!failed) {
            const OAuthGrant grant = *unstored;
            const auto written =
                withStateLock([&](ConnectState& s) -> brantel_engine::Result<void, ManagerError> {
                    // The row and the expiry are written in one section. If the row fails, the
                    // file is not saved; if the save fails, the grant still counts as unstored and
                    // a further round writes the row again.
                    TRY(refresher_.store->write(key, grant));
                    for (auto& a : s.accounts)
                        if (a.keychainAccount == key) {
                            a.accessTokenExpiresAt = instantOf(grant.expiresAt);
                            break;
                        }
                    return {};
                });
            Scope scope(*this);
            if (written.ok()) {
                unstoredGrants_.erase(key);
                outcome = Outcome::success;
                expiry = grant.expiresAt;
                break;
            }
            // Kept beyond this call: newestGrant hands it out, and the next sweep stores it before
            // asking the provider for another.
            unstoredGrants_[key] = grant;
            failed = true;
        }
        applyEvent(account, RefreshEvent::of(RefreshEvent::Kind::roundFailed));
        // The wait doubles: with three rounds it is 1 and then 2 times refreshBackoffBase, and
        // none follows the last round. A requested stop skips it.
        if (k + 1 < rounds && !stop.stop_requested())
            (void)refresher_.sleep(refreshBackoffBase * double(std::int64_t(1) << k), stop);
    }
    switch (outcome) {
        case Outcome::success:
            applyEvent(account, RefreshEvent::roundSucceeded(expiry));
            return true;
        case Outcome::refused:
            return false;
        case Outcome::cancelled:
            applyEvent(account, RefreshEvent::of(RefreshEvent::Kind::roundCancelled));
            return false;
        case Outcome::exhausted:
            applyEvent(account, RefreshEvent::of(RefreshEvent::Kind::swept));
            return false;
    }
    return false;
}

// The answer says whether a grant can be read afterwards, not whether the renewal succeeded.
bool ConnectionManager::forceRefreshAfter401(const Account& account, std::stop_token stop) {
    (void)refreshIfNeeded(account, true, stop);
    return readGrant(account.keychainAccount).has_value();
}

void ConnectionManager::handleCredsExpiring(const Account& account) {
    std::lock_guard lock(workersLock_);
    // A finished worker has returned, so joining it here takes no time.
    std::erase_if(renewals_, [](const auto& entry) { return entry.second.done->load(); });
    if (renewals_.count(account.keychainAccount) != 0) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The account is captured by value, as the caller's reference may end before the thread does.
    // done is set as the last step, so the clean-up above joins only workers with nothing left to
    // do.
    renewals_.emplace(account.keychainAccount,
                      Renewal{done, std::jthread([this, account, done](std::stop_token stop) {
                                  (void)refreshIfNeeded(account, true, stop);
                                  done->store(true);
                              })});
}

void ConnectionManager::handleUnauthorized(const Account& account, std::stop_token stop) {
    (void)refreshIfNeeded(account, true, stop);
}

// The provider client's calls with a fresh grant.

ProviderResult<void> ProviderClient::withFreshToken(
    const ConnectState::Account& account, ConnectionManager& manager, const OAuthGrant& grant,
    const std::function<ProviderResult<void>(const OAuthGrant&)>& body, std::stop_token stop) {
    (void)manager.refreshIfNeeded(account, false, stop);
    auto current = [&](const OAuthGrant& fallback) {
        return manager.newestGrant(account.keychainAccount).value_or(fallback);
    };
    // The renewal may have replaced the caller's grant, so the newest one is looked up and the
    // caller's is the fallback.
    const OAuthGrant first = current(grant);
    auto result = body(first);
    if (result.ok()) return result;
    if (!result.error().isUnauthorized()) return result;
    if (!manager.forceRefreshAfter401(account, stop)) return Err{APIError::http(401)};
    // body runs at most twice and must bear being repeated; a second 401 goes back to the caller.
    return body(current(first));
}

}  // namespace ConnectKit
