#include "board/board_ssl.h"

#include <gtest/gtest.h>

// Every name of the table exists in the library the build machine has (a misspelt one would
// leave both the web server's HTTPS and the e-mail client's STARTTLS without TLS), and the
// table is resolved once.
TEST(BoardSsl, LoadsEveryFunctionOnce)
{
    const BoardSsl* first = nullptr;
    const int loaded = Board_SslLoad(&first);
    // The cross-built tests run without the target's library; this machine's own build has it
    // (the test command checks for it).
    if (loaded == BOARD_SSL_NO_LIBRARY)
        GTEST_SKIP() << "no libssl.so for this target";
    ASSERT_EQ(loaded, BOARD_SSL_OK);
    ASSERT_NE(first, nullptr);
    EXPECT_NE(first->X509_VERIFY_PARAM_set1_ip_asc, nullptr);
    EXPECT_NE(first->TLS_client_method(), nullptr);
    const BoardSsl* second = nullptr;
    EXPECT_EQ(Board_SslLoad(&second), BOARD_SSL_OK);
    EXPECT_EQ(first, second);
}
