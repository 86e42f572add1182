// Wiping a secret reaches every byte its buffer holds.
#include <gtest/gtest.h>

#include "sys/secret.hpp"

namespace {

TEST(Wipe, ClearsTheTextAndTheSpareCapacityItOnceUsed) {
    std::string s(64, 'p');
    const char* buffer = s.data();
    const size_t capacity = s.capacity();
    s.resize(3);  // the old tail stays in the buffer
    secret::wipe(s);
    EXPECT_TRUE(s.empty());
    ASSERT_EQ(s.data(), buffer) << "wiping must not move the buffer";
    for (size_t i = 0; i < capacity; ++i) EXPECT_EQ(buffer[i], '\0') << "byte " << i;
}

}  // namespace
