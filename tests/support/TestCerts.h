#pragma once
// TLS material made at test time with the openssl program, in a folder of
// the test's own: a CA, a "localhost" server certificate it signed (SAN
// DNS:localhost, for Mbed TLS 2.28 matches no IP address), and a second CA
// that signed nothing the server uses. Nothing of it is kept in the tree.
#include <cstdlib>
#include <string>

struct TestCerts {
    std::string dir;
    std::string caCert, caKey, otherCaCert, serverCert, serverKey;

    // Makes everything below dir (which exists): true when every step worked.
    bool Make(const std::string& folder)
    {
        dir = folder;
        caCert = dir + "/ca.crt";
        caKey = dir + "/ca.key";
        otherCaCert = dir + "/other-ca.crt";
        serverCert = dir + "/server.crt";
        serverKey = dir + "/server.key";
        const std::string q = " >/dev/null 2>&1";
        const std::string ext = dir + "/server.ext";
        std::string cmds[] = {
            "openssl ecparam -name prime256v1 -genkey -noout -out " + caKey + q,
            "openssl req -x509 -new -key " + caKey + " -sha256 -days 3 -subj '/CN=Vorn Test CA' -addext "
            "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " + caCert + q,
            "openssl ecparam -name prime256v1 -genkey -noout -out " + dir + "/other-ca.key" + q,
            "openssl req -x509 -new -key " + dir + "/other-ca.key -sha256 -days 3 -subj '/CN=Vorn Other CA' -addext "
            "basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -out " + otherCaCert + q,
            "openssl ecparam -name prime256v1 -genkey -noout -out " + serverKey + q,
            "openssl req -new -key " + serverKey + " -subj '/CN=localhost' -out " + dir + "/server.csr" + q,
            "printf 'subjectAltName=DNS:localhost\\nbasicConstraints=CA:FALSE\\nkeyUsage=critical,digitalSignature\\n"
            "extendedKeyUsage=serverAuth\\n' > " + ext,
            "openssl x509 -req -in " + dir + "/server.csr -CA " + caCert + " -CAkey " + caKey +
                " -CAcreateserial -days 3 -sha256 -extfile " + ext + " -out " + serverCert + q,
        };
        for (const std::string& c : cmds)
            if (system(c.c_str()) != 0)
                return false;
        return true;
    }
};
