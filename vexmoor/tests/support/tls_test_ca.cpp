/*
 * Makes test certificates by writing a shell script into a fresh temporary folder and running it
 * with sh, sending its output to make.log. The script calls openssl to make two CAs and three
 * server certificates. The constructor then reads back the CA's PEM text and records the paths of
 * the other files. get() keeps a single instance; the destructor removes the folder when the
 * program exits.
 */
#include "tls_test_ca.hpp"

#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace vexmoor::test {

namespace {

// Makes a CA (KEY.key, KEY.pem) and a server certificate NAME signed by it, in `dir`.
constexpr const char* script = R"(set -e
cd "$1"
ca() {
  openssl req -x509 -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 \
    -keyout "$1.key" -out "$1.pem" -subj "/CN=$2" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign"
}
leaf() {
  openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
    -keyout "$1.key" -out "$1.csr" -subj "/CN=$3"
  printf 'subjectAltName=%s\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n' "$4" > "$1.ext"
  openssl x509 -req -in "$1.csr" -CA "$2.pem" -CAkey "$2.key" -CAcreateserial -days 2 \
    -out "$1.pem" -extfile "$1.ext"
}
ca ca "Vexmoor Test CA"
ca other-ca "Somebody Else's CA"
leaf server ca localhost "IP:127.0.0.1,IP:::1,DNS:localhost"
leaf wrong-name ca other.example "DNS:other.example"
leaf untrusted other-ca localhost "IP:127.0.0.1,DNS:localhost"
)";

std::string read_file(const std::filesystem::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

TlsTestCa::TlsTestCa()
{
    // mkdtemp replaces the XXXXXX in place, so the pattern has to be a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "vexmoor-tls-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot make a temporary folder");
    dir = pattern;
    const auto script_path = dir / "make.sh";
    // The temporary stream is flushed and closed at the end of this statement, before sh reads the
    // script.
    std::ofstream(script_path) << script;
    const std::string command = fmt::format("sh '{}' '{}' >'{}' 2>&1", script_path.string(), dir.string(),
                                            (dir / "make.log").string());
    // set -e in the script makes the first failing openssl call end it with a non-zero status; the
    // log then explains why.
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("openssl failed: " + read_file(dir / "make.log"));
    ca_pem = read_file(dir / "ca.pem");
    server_cert = dir / "server.pem";
    server_key = dir / "server.key";
    wrong_name_cert = dir / "wrong-name.pem";
    wrong_name_key = dir / "wrong-name.key";
    untrusted_cert = dir / "untrusted.pem";
    untrusted_key = dir / "untrusted.key";
}

TlsTestCa::~TlsTestCa()
{
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
}

const TlsTestCa& TlsTestCa::get()
{
    // A function-local static is built on the first call and destroyed at exit, which removes the
    // folder. If the constructor throws, the next call tries again.
    static const TlsTestCa made;
    return made;
}

} // namespace vexmoor::test
