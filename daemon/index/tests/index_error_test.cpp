/*
 * Pins the exact wording of index errors: a table pairs errors built through IndexError's
 * factories with the full string that text() must give.
 */
#include <gtest/gtest.h>

#include "daemon/index/walker.hpp"

using brantel_daemon::index::walker::IndexError;

TEST(IndexError, EachKindShowsItsFixedText) {
    struct Case {
        // Most factories put a fixed prefix before the detail; message() adds none, and the 1
        // given to database() does not appear in the text.
        IndexError error;
        const char* text;
    } cases[] = {
        {IndexError::message("a finished sentence"), "a finished sentence"},
        {IndexError::database(1, "no such table: x"), "index database: no such table: x"},
        {IndexError::transaction_refused(brantel_daemon::index::walker::kNoTransactionOpen),
         "index transaction refused: no transaction is open"},
        {IndexError::transaction_refused(brantel_daemon::index::walker::kTransactionAlreadyOpen),
         "index transaction refused: a transaction is already open"},
        {IndexError::row_count(), "row count does not fit u64"},
        {IndexError::remote_band("k: boom"), "remote band read failed: k: boom"},
        {IndexError::unsupported_volume("sealed"), "unsupported volume format: sealed"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.text(), c.text);
}
