// ctest-labels: native
// Trust from the key service, end to end: the running program in a scratch
// folder against tools/FakeCloud as the cloud, its key service and the
// HTTPS server of the service's key. The program fetches the service key
// once, offers and uploads its new pair; a signer of the cloud whose key
// the unit does not hold is refused (status 1), the unit asks the key
// service, which vouches for the signer, and the signer's next signed
// session has its "Read" served.
#include "core/VornController.h"
#include "support/ProgramChild.h"
#include "support/ProgramFixture.h"
#include "support/ProgramFiles.h"
#include "support/TestCerts.h"

#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using programfiles::HostHasDefaultRoute;

size_t Count(const std::string& text, const std::string& what)
{
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

using Child = ProgramChild;

constexpr const char* kSigner = "5e5e5e5e-1111-4222-8333-444444444444";

class KeyProgram : public ProgramFixture {
protected:
    void SetUp() override
    {
        ProgramFixture::SetUp();
        if (HasFatalFailure())
            return;
        MakeFolder("tls");
        ASSERT_TRUE(certs_.Make(dir_ + "/tls"));
    }
    static uint16_t PortAfter(const std::string& out, const std::string& word)
    {
        size_t at = out.find(word);
        return at == std::string::npos ? 0 : (uint16_t)atoi(out.c_str() + at + word.size());
    }
    TestCerts certs_;
};

} // namespace

TEST_F(KeyProgram, ASignerTheKeyServiceVouchesForHasItsReadServed)
{
    if (!HostHasDefaultRoute())
        GTEST_SKIP() << "no default-route interface";
    std::vector<std::string> args{"--unit", dir_, "--keyservice", "--https", certs_.serverCert, certs_.serverKey, "--signer", kSigner};
    ASSERT_TRUE(fake_.Start(dir_ + "/fake", procs::BuildDir() + "/FakeCloud", args, dir_ + "/fake/out.txt"));
    ASSERT_TRUE(fake_.WaitFor("keycert ", 20000)) << fake_.Output();
    uint16_t port = PortAfter(fake_.Output(), "listening ");
    uint16_t https = PortAfter(fake_.Output(), "keycert ");
    ASSERT_NE(port, 0);
    ASSERT_NE(https, 0);
    FILE* f = fopen((dir_ + "/endpoints.json").c_str(), "we");
    ASSERT_NE(f, nullptr);
    fprintf(f, "{\"cloud\": \"127.0.0.1:%u\", \"keycert\": \"https://localhost:%u\", \"cabundle\": \"%s\"}",
            (unsigned)port, (unsigned)https, certs_.caCert.c_str());
    fclose(f);
    ASSERT_TRUE(unit_.Start(dir_, procs::BuildDir() + "/VornController", {}, dir_ + "/unit.txt"));

    // The service key, once; the unit's new pair offered and, the service
    // having none, uploaded, both through the encrypted session.
    ASSERT_TRUE(fake_.WaitFor("keycert served 1", 30000)) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.WaitFor("key GetKey 1 a3d1e733-", 30000)) << fake_.Output();
    ASSERT_TRUE(fake_.WaitFor("key SetKey 1", 30000)) << fake_.Output();
    EXPECT_EQ(Count(fake_.Output(), "key GetKey 0"), 0u);
    EXPECT_EQ(Count(fake_.Output(), "key SetKey 0"), 0u);
    // "Hardware" reports the key service's session as the cloud connection.
    ASSERT_TRUE(fake_.Send("request Hardware {}\n"));
    ASSERT_TRUE(fake_.WaitFor("answer 0 0 {\"code\":0", 15000)) << fake_.Output();
    EXPECT_NE(fake_.Output().find("\"connection\":{\"cloud\":true"), std::string::npos) << fake_.Output();

    // The signer is refused first: its key is nowhere in the unit's "certs".
    ASSERT_TRUE(fake_.Send("signed Read {}\n"));
    ASSERT_TRUE(fake_.WaitFor("signer RemoteMissingPublicKey", 20000)) << fake_.Output() << unit_.Output();
    // The unit asks the service about it, stores what the service delivers,
    // and the signer's next session is validated and served.
    ASSERT_TRUE(fake_.WaitFor(std::string("key GetKey 1 ") + kSigner, 30000)) << fake_.Output();
    ASSERT_TRUE(fake_.WaitFor("signer Encrypted", 30000)) << fake_.Output() << unit_.Output();
    ASSERT_TRUE(fake_.WaitFor("answer 1 8 {\"code\":0,\"data\":{", 20000)) << fake_.Output() << unit_.Output();
    std::string out = fake_.Output();
    std::string answer = out.substr(out.find("answer 1 8 "));
    answer = answer.substr(0, answer.find('\n'));
    EXPECT_NE(answer.find("\"id\":\"a3d1e733-"), std::string::npos) << answer;
    EXPECT_TRUE(procs::WaitUntil(
        [&] { return access((dir_ + "/certs/" + kSigner + ".public").c_str(), F_OK) == 0; }, 1000));
    EXPECT_EQ(Count(fake_.Output(), "keycert served"), 1u);

    ASSERT_TRUE(unit_.Send("q"));
    int status = procs::WaitExit(unit_.pid, 20000);
    EXPECT_EQ(status, 0);
    if (status != -1)
        unit_.pid = 0;
    EXPECT_TRUE(unit_.WaitFor("Estimated leaked:     0 bytes\n", 5000)) << unit_.Output().substr(0, 4000);
}
