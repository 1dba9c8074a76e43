// The bytes a sign request is built over: a view on the path that answers at once, owned by
// every copy the waiting path keeps, so a retry never reads the caller's freed buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "../../src/session/request_bytes.hpp"

namespace provider_orvo::session {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(RequestBytesTest, BorrowedIsAViewUntilCopiedThenTheCopyOwnsItsBytes) {
    Bytes digest{1, 2, 3, 4};
    auto borrowed = RequestBytes::borrowed(digest);
    EXPECT_EQ(borrowed.view().data(), digest.data());
    // Handing the builder down keeps the view.
    RequestBytes moved(std::move(borrowed));
    EXPECT_EQ(moved.view().data(), digest.data());

    RequestBytes copy(moved);
    EXPECT_NE(copy.view().data(), digest.data());
    digest.assign(4, 0xFF);  // the caller's buffer changes (or goes) after the call returns
    EXPECT_EQ(Bytes(copy.view().begin(), copy.view().end()), (Bytes{1, 2, 3, 4}));

    // A copy's own bytes follow it when it is moved on.
    RequestBytes kept(std::move(copy));
    EXPECT_EQ(Bytes(kept.view().begin(), kept.view().end()), (Bytes{1, 2, 3, 4}));
}

TEST(RequestBytesTest, OwnedBytesMoveWithoutACopy) {
    Bytes digest{9, 8, 7};
    const auto* data = digest.data();
    RequestBytes owned(std::move(digest));
    RequestBytes moved(std::move(owned));
    EXPECT_EQ(moved.view().data(), data);
    EXPECT_EQ(moved.view().size(), 3u);
}

}  // namespace
}  // namespace provider_orvo::session
