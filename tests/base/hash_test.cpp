/*
 * Checks SHA256 against known digests, both as hex and as raw bytes, including an input with a
 * zero byte inside. It also checks that SHA256Hasher fed in pieces matches the one-shot result,
 * that summing leaves the hasher usable, and that first use from several threads at once gives
 * correct digests.
 */
#include "base/system/hash.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/text/hex.h"

namespace {

using namespace std::string_literals;

TEST(SHA256Test, KnownDigests) {
  struct {
    const char* name;
    std::string input;
    const char* want;
  } cases[] = {
      {"Empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"Abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"TwoBlocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"ZeroByteInside", "a\0b"s,
       "59b271ae1bbcb1d31d41929817f4b16fb439eb4f31520b5ad1d5ce98920a7138"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(base::SHA256Hex(c.input), c.want);
    // DigestBytes turns the digest into a byte string, and hex-encoding it must give the same text
    // as SHA256Hex.
    EXPECT_EQ(base::HexEncode(base::DigestBytes(base::SHA256(c.input))), c.want);
  }
}

TEST(SHA256Test, HasherInPiecesEqualsOneShot) {
  std::string text(1000, 'x');
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
  base::SHA256Hasher hasher;
  // 1000 bytes in 37-byte steps gives 27 full pieces and a final 1-byte piece, since substr clamps
  // at the end.
  for (std::size_t i = 0; i < text.size(); i += 37)
    hasher.Update(std::string_view(text).substr(i, 37));
  EXPECT_EQ(hasher.HexSum(), base::SHA256Hex(text));
  EXPECT_EQ(hasher.HexSum(), base::SHA256Hex(text)) << "summing does not consume the state";
  hasher.Update("more");
  EXPECT_EQ(hasher.Sum(), base::SHA256(text + "more"));
  // A hasher with no updates gives the digest of empty input.
  EXPECT_EQ(base::SHA256Hasher().HexSum(), base::SHA256Hex(""));
}

TEST(SHA256Test, ConcurrentFirstUseIsSafe) {
  std::vector<std::thread> threads;
  std::vector<std::string> results(8);
  for (std::size_t i = 0; i < results.size(); ++i)
    threads.emplace_back([&results, i] { results[i] = base::SHA256Hex("abc"); });
  for (auto& thread : threads) thread.join();
  for (const std::string& result : results)
    EXPECT_EQ(result, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
