// The connect wizard machine: every phase against every event, the resumable failures, and the
// shape of every phase, as tables.
#include <gtest/gtest.h>

#include "app/connect/connect_wizard_machine.hpp"

namespace ConnectKit::ConnectWizardMachine {
namespace {

// Checks a sign-in wizard modelled as values: transition() takes a phase and an event and returns
// the next phase or nothing, and shape() turns a phase into the flags and account list a view
// shows. The tests share one set of constants for the grant, accounts, buckets and pick, so
// expected phases can be compared whole with what the machine returns. A first pass runs named
// rows, a second crosses phases with events to show that no unlisted pair is accepted, and the
// last tests read the running flag, the grant and the shape of single phases.
OAuthGrant grantOf(const char* token) {
    OAuthGrant g;
    g.accessToken = token;
    g.refreshToken = "r";
    return g;
}

// These constants are built top to bottom, and pick copies g, a1 and buckets, so it has to stay
// below them.
const OAuthGrant g = grantOf("g");
const ProviderAccount a1{"A1", "One"}, a2{"A2", "Two"};
const std::vector<ProviderAccount> two{a1, a2}, one{a1};
const Buckets buckets{{"tm", std::nullopt}};
const BucketPick pick{g, a1, buckets};

// Builds the failure a failed phase carries. The text is the same "broke" that the failed event
// below delivers, so the F rows can compare whole phases. Arguments left out stand for data the
// wizard had not gathered, or does not keep, at that site.
Failure failure(Site site, std::optional<OAuthGrant> grant,
                std::vector<ProviderAccount> accounts = {},
                std::optional<ProviderAccount> account = {}, Buckets b = {}) {
    Failure f(site, std::move(grant), "broke");
    f.accounts = std::move(accounts);
    f.account = std::move(account);
    f.buckets = std::move(b);
    return f;
}

TEST(ConnectWizardMachine, Transitions) {
    // A default-constructed Phase is the starting point, waiting for sign-in, so signIn needs no
    // payload.
    const Phase signIn,
        loadingAccounts = phase::LoadingAccounts{g}, pickAccount = phase::PickAccount{g, two},
        loadingBuckets = phase::LoadingBuckets{g, a1, two}, pickBucket = phase::PickBucket{pick},
        minting = phase::Minting{pick}, done = phase::Done{g, "AK"};
    // A bucket failure keeps the grant and the account list, because picking an account again must
    // rebuild LoadingBuckets from them. In R1 the account comes from the event: the failure holds
    // a1, the event a2, and the result is loading for a2.
    const Phase failedBuckets = phase::Failed{failure(Site::buckets, g, two, a1)};
    // A mint failure keeps the account and buckets but no account list. With the grant these make
    // up the same pick again, which is why R2 leads straight back to minting.
    const Phase failedMint = phase::Failed{failure(Site::mint, g, {}, a1, buckets)};
    const Phase failedSignIn = phase::Failed{failure(Site::signIn, std::nullopt)};
    const Phase failedAccounts = phase::Failed{failure(Site::accounts, g)};
    // The next three each lack one piece a resume needs, so the machine has to refuse them instead
    // of continuing with a gap.
    const Phase failedMintNoAccount = phase::Failed{failure(Site::mint, g, {}, {}, buckets)};
    const Phase failedMintNoGrant =
        phase::Failed{failure(Site::mint, std::nullopt, {}, a1, buckets)};
    const Phase failedBucketsNoGrant = phase::Failed{failure(Site::buckets, std::nullopt, two, a1)};

    const Event oauth = event::OAuthSucceeded{g}, accounts = event::AccountsLoaded{two},
                noAccounts = event::AccountsLoaded{{}}, cont = event::ContinueWithAccount{a2},
                loaded = event::BucketsLoaded{buckets}, begin = event::BeginMint{},
                minted = event::MintSucceeded{"AK"}, failed = event::Failed{"broke"};

    struct Row {
        const char* name;
        Phase from;
        Event event;
        // Empty means the event is refused in that phase.
        std::optional<Phase> to;
    };
    const Row rows[] = {
        {"T1", signIn, oauth, loadingAccounts},
        {"F1", signIn, failed, failedSignIn},
        {"T2", loadingAccounts, accounts, pickAccount},
        {"T2 empty", loadingAccounts, noAccounts, Phase(phase::PickAccount{g, {}})},
        {"F2", loadingAccounts, failed, failedAccounts},
        {"T3", pickAccount, cont, Phase(phase::LoadingBuckets{g, a2, two})},
        {"T4", loadingBuckets, loaded, pickBucket},
        {"F3", loadingBuckets, failed, failedBuckets},
        {"T5", pickBucket, begin, minting},
        {"T6", minting, minted, done},
        {"F4", minting, failed, failedMint},
        {"R1", failedBuckets, cont, Phase(phase::LoadingBuckets{g, a2, two})},
        {"R2", failedMint, begin, minting},
        {"R1 without grant", failedBucketsNoGrant, cont, std::nullopt},
        {"R1 after sign-in", failedSignIn, cont, std::nullopt},
        {"R1 after accounts", failedAccounts, cont, std::nullopt},
        {"R2 without account", failedMintNoAccount, begin, std::nullopt},
        {"R2 without grant", failedMintNoGrant, begin, std::nullopt},
        {"R2 after buckets", failedBuckets, begin, std::nullopt},
    };
    for (const auto& row : rows) EXPECT_EQ(transition(row.from, row.event), row.to) << row.name;

    // Every other pair is refused.
    const Phase phases[] = {signIn,         loadingAccounts, pickAccount,
                            loadingBuckets, pickBucket,      minting,
                            done,           failedBuckets,   failedMint};
    // One sample per event kind. The empty account list is left out, so the "T2 empty" row is
    // covered only by the loop above.
    const Event events[] = {oauth, accounts, cont, loaded, begin, minted, failed};
    size_t accepted = 0;
    for (const auto& p : phases)
        for (const auto& e : events) {
            const auto next = transition(p, e);
            if (!next) continue;
            ++accepted;
            bool listed = false;
            // The event is matched by kind alone, while the start and result phases are compared
            // in full. An accepted pair that leads to the wrong payload therefore counts as
            // unlisted.
            for (const auto& row : rows)
                listed |= row.from == p && row.event.index() == e.index() && row.to == next;
            EXPECT_TRUE(listed) << "phase " << p.value.index() << " event " << e.index();
        }
    // Of the 13 accepting rows, "T2 empty" uses an event outside this grid, which leaves 12 of the
    // 9 x 7 = 63 pairs. A new transition needs both a row and a higher count here.
    EXPECT_EQ(accepted, 12u);
}

TEST(ConnectWizardMachine, RunningAndGrant) {
    EXPECT_TRUE(Phase().isRunning());
    // Waiting for sign-in counts as running although no grant exists yet, so the two answers are
    // independent.
    EXPECT_FALSE(Phase().grant());
    EXPECT_TRUE(Phase(phase::LoadingAccounts{g}).isRunning());
    EXPECT_TRUE(Phase(phase::LoadingBuckets{g, a1, one}).isRunning());
    EXPECT_TRUE(Phase(phase::Minting{pick}).isRunning());
    EXPECT_FALSE(Phase(phase::PickAccount{g, one}).isRunning());
    EXPECT_FALSE(Phase(phase::PickBucket{pick}).isRunning());
    EXPECT_FALSE(Phase(phase::Done{g, "AK"}).isRunning());
    // A failure is not running even when it still holds a grant.
    EXPECT_FALSE(Phase(phase::Failed{failure(Site::mint, g)}).isRunning());
    // Here the grant sits inside the pick, and grant() has to reach into it.
    EXPECT_EQ(Phase(phase::PickBucket{pick}).grant(), g);
    EXPECT_EQ(Phase(phase::Done{g, "AK"}).grant(), g);
    EXPECT_FALSE(Phase(phase::Failed{failure(Site::signIn, std::nullopt)}).grant());
    // Equality looks at the payload and not just the phase kind; the table comparisons in the
    // other tests depend on that.
    EXPECT_NE(Phase(phase::Done{g, "AK"}), Phase(phase::Done{g, "AK2"}));
}

TEST(ConnectWizardMachine, Shapes) {
    // Takes pointers to Shape's bool members, so a row names only the flags it expects on; the
    // rest keep their defaults.
    auto flags = [](std::initializer_list<bool Shape::*> set,
                    std::vector<ProviderAccount> accounts = {}) {
        Shape s;
        for (auto f : set) s.*f = true;
        s.accounts = std::move(accounts);
        return s;
    };
    using S = Shape;
    // The account picker appears only with more than one account. While buckets load, two accounts
    // keep the picker and show no spinner, but a single account shows the spinner on row 2.
    // Minting looks the same as picking a bucket, and a failure keeps the rows reached so far and
    // adds the error line.
    const std::pair<Phase, Shape> rows[] = {
        {Phase(), Shape{}},
        {phase::LoadingAccounts{g}, flags({&S::row1Done, &S::row2Active, &S::spinnerOnRow2})},
        {phase::PickAccount{g, two}, flags({&S::row1Done, &S::row2Active, &S::accountPicker}, two)},
        {phase::PickAccount{g, one}, flags({&S::row1Done, &S::row2Active}, one)},
        {phase::PickAccount{g, {}}, flags({&S::row1Done, &S::row2Active})},
        {phase::LoadingBuckets{g, a1, two},
         flags({&S::row1Done, &S::row2Active, &S::accountPicker}, two)},
        {phase::LoadingBuckets{g, a1, one},
         flags({&S::row1Done, &S::row2Active, &S::spinnerOnRow2}, one)},
        {phase::PickBucket{pick}, flags({&S::row1Done, &S::row2Done, &S::bucketPicker})},
        {phase::Minting{pick}, flags({&S::row1Done, &S::row2Done, &S::bucketPicker})},
        {phase::Done{g, "AK"},
         flags({&S::row1Done, &S::row2Done, &S::row3Done, &S::row4Done, &S::verifiedLine})},
        {phase::Failed{failure(Site::signIn, std::nullopt)}, flags({&S::errorLine})},
        {phase::Failed{failure(Site::accounts, g)},
         flags({&S::row1Done, &S::row2Active, &S::errorLine})},
        {phase::Failed{failure(Site::buckets, g, two, a1)},
         flags({&S::row1Done, &S::row2Active, &S::accountPicker, &S::errorLine}, two)},
        {phase::Failed{failure(Site::buckets, g, one, a1)},
         flags({&S::row1Done, &S::row2Active, &S::errorLine}, one)},
        {phase::Failed{failure(Site::mint, g, {}, a1, buckets)},
         flags({&S::row1Done, &S::row2Done, &S::bucketPicker, &S::errorLine})},
    };
    // Rows have no names, so the index is printed to find a failing one.
    for (size_t i = 0; i < std::size(rows); ++i)
        EXPECT_EQ(shape(rows[i].first), rows[i].second) << i;
}

}  // namespace
}  // namespace ConnectKit::ConnectWizardMachine
