// Users who accepted the web pages' licence, kept in "LoggedIn_users.txt", and the small
// endpoints the pages reach without a session.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "test_root.h"
#include "tests/web/drain.h"
#include "web/tarvi_buffer.h"
#include "web/tarvi_comm_dispatcher.h"
#include "web/tarvi_user_rights.h"

namespace {

// Reads the server's global slots in order and stops at the first empty slot or at
// TARVI_ACCEPTED_USERS, whichever comes first, so the result is the list exactly as the server
// holds it.
std::vector<std::string> Names()
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < TARVI_ACCEPTED_USERS && Tarvi_LoggedUsers[i][0]; ++i)
        out.emplace_back(Tarvi_LoggedUsers[i]);
    return out;
}

// A name counts only once a colon ends it, and a slot takes at most fifteen characters:
// "sixteen-chars-xx" is dropped whole while "fifteen-chars-x" is kept. Empty names between colons,
// as in "::dave:", leave no slot behind.
TEST(WebAcceptedUsers, ListFileNamesAreTakenUpToTheLastColon)
{
    const struct {
        const char* text;
        std::vector<std::string> names;
    } cases[] = {
        {"alice:bob:", {"alice", "bob"}},
        {"alice:bob", {"alice"}},  // the last name has no ":" yet
        {"", {}},
        // A name longer than a slot is skipped, not cut into another name.
        {"sixteen-chars-xx:carol:", {"carol"}},
        {"fifteen-chars-x:", {"fifteen-chars-x"}},
        {"::dave:", {"dave"}},
    };
    for (const auto& c : cases) {
        // Each call replaces the whole list, so every case is checked against exactly its own
        // names and nothing from the case before.
        tarvi_update_already_logged_users(c.text, std::strlen(c.text));
        EXPECT_EQ(Names(), c.names) << c.text;
    }
    tarvi_update_already_logged_users("alice:bob:", 10);
    // The check answers 1 for a listed name and -1 for an unknown one, including the empty name.
    EXPECT_EQ(tarvi_check_already_logged_users("bob"), 1);
    EXPECT_EQ(tarvi_check_already_logged_users("carol"), -1);
    EXPECT_EQ(tarvi_check_already_logged_users(""), -1);
}

TEST(WebAcceptedUsers, AcceptingStoresTheNameOnceAndSurvivesARestart)
{
    ScratchRoot root;
    std::filesystem::create_directories(root.path() + "/mnt/USB0/tarVI/config");
    // The list starts empty so that the first "alice" is new and is stored.
    tarvi_update_already_logged_users("", 0);
    // Storing answers 1, and a name already in the list answers 0 with nothing written.
    EXPECT_EQ(tarvi_update_accepted_license_users("alice"), 1);
    EXPECT_EQ(tarvi_update_accepted_license_users("alice"), 0);
    // Each of these is refused with 0: the empty name, a name holding the ":" separator, a name
    // one character over a slot, and a name holding a tab.
    for (const char* bad : {"", "a:b", "sixteen-chars-xx", "tab\tname"})
        EXPECT_EQ(tarvi_update_accepted_license_users(bad), 0) << bad;
    EXPECT_EQ(tarvi_update_accepted_license_users("bob"), 1);
    std::stringstream file;
    file << std::ifstream(root.path() + "/mnt/USB0/tarVI/config/LoggedIn_users.txt").rdbuf();
    // The file keeps each name followed by a colon, the same form that the list parser above reads
    // back.
    EXPECT_EQ(file.str(), "alice:bob:");
    // Emptying the list held in memory and then reading the file again stands in for a restart.
    tarvi_update_already_logged_users("", 0);
    tarvi_read_update_already_logged_users();
    EXPECT_EQ(Names(), (std::vector<std::string> {"alice", "bob"}));
}

// The list is written on the card only: not through a link in place of the file, nor through a
// configuration folder that is a link off the card; nor is a list off the card read.
TEST(WebAcceptedUsers, TheListIsNeverWrittenOrReadThroughALinkOffTheCard)
{
    namespace fs = std::filesystem;
    ScratchRoot root;
    const std::string outside = root.path() + "/outside";
    const std::string config = root.path() + "/mnt/USB0/tarVI/config";
    fs::create_directories(outside);
    // The outside file holds "kept", so any write made through a link would show as a change to
    // it.
    std::ofstream(outside + "/victim") << "kept";
    const std::string list = config + "/LoggedIn_users.txt";
    const struct {
        const char* what;
        std::function<void()> plant;
    } cases[] = {
        {"a link as the file", [&] { fs::create_directories(config); fs::create_symlink(outside + "/victim", list); }},
        {"the folder a link off the card", [&] {
             fs::create_directories(root.path() + "/mnt/USB0/tarVI");
             // A name is planted in the outside list. If that list were read, Names() would not
             // come back empty.
             std::ofstream(outside + "/LoggedIn_users.txt") << "mallory:";
             fs::create_directory_symlink(outside, config);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the card tree is removed between cases. The outside folder and its files stay in
        // place for the checks.
        fs::remove_all(root.path() + "/mnt/USB0");
        c.plant();
        tarvi_update_already_logged_users("", 0);
        tarvi_read_update_already_logged_users();
        EXPECT_TRUE(Names().empty());
        // Accepting is refused with 0 in both cases, and neither outside file may then hold
        // "alice".
        EXPECT_EQ(tarvi_update_accepted_license_users("alice"), 0);
        std::stringstream victim, off;
        victim << std::ifstream(outside + "/victim").rdbuf();
        EXPECT_EQ(victim.str(), "kept");
        off << std::ifstream(outside + "/LoggedIn_users.txt").rdbuf();
        EXPECT_EQ(off.str().find("alice"), std::string::npos);
    }
}

// Calls the request hook with no connection and no body. The hook's return tells whether it
// answered, and any reply is drained with its headers cut off at the blank line.
std::string Hook(const char* method, const char* path, const char* user, int* answered)
{
    TarviBuffer* reply = nullptr;
    int deferred = 0;
    *answered = request_hook_callback(method, path, nullptr, nullptr, &reply, &deferred, user);
    if (!reply)
        return "";
    const std::string out = webtest::Drain(reply);
    return out.substr(out.find("\r\n\r\n") + 4);
}

TEST(WebAcceptedUsers, HookAnswersPingAndLicenceOnlyForPost)
{
    ScratchRoot root;
    std::filesystem::create_directories(root.path() + "/mnt/USB0/tarVI/config");
    ASSERT_EQ(tarvi_server_initialize(), 0);
    tarvi_update_already_logged_users("", 0);
    // The order of these cases matters. "DisplayLicense" answers "NotAccepted" before alice
    // accepts and "Accepted" after. Accepting without a user gives "Error". A GET, an encoded "?"
    // and "?read" are all left unanswered.
    const struct {
        const char* method;
        const char* path;
        const char* user;
        int answered;
        const char* body;
    } cases[] = {
        {"POST", "/tarVI/?Ping", nullptr, 1, "{\"Result\":\"OK\"}"},
        {"GET", "/tarVI/?Ping", nullptr, 0, ""},
        {"POST", "/tarVI/%3FPing", nullptr, 0, ""},
        {"POST", "/tarVI/?read", "alice", 0, ""},
        {"POST", "/tarVI/?DisplayLicense", "alice", 1, "{\"Result\":\"NotAccepted\"}"},
        {"POST", "/tarVI/?AcceptedLicense", "alice", 1, "{\"Result\":\"OK\"}"},
        {"POST", "/tarVI/?DisplayLicense", "alice", 1, "{\"Result\":\"Accepted\"}"},
        {"POST", "/tarVI/?AcceptedLicense", nullptr, 1, "{\"Result\":\"Error\"}"},
    };
    for (const auto& c : cases) {
        int answered = -1;
        EXPECT_EQ(Hook(c.method, c.path, c.user, &answered), c.body) << c.method << " " << c.path;
        EXPECT_EQ(answered, c.answered) << c.method << " " << c.path;
    }
    tarvi_server_free();
}

}  // namespace
