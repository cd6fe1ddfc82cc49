// options.cpp - parsing and checking evsem-mqtt's options.

#include "options.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <getopt.h>
#include <unistd.h>

namespace {

enum LongOnly { PASSWORD_FILE = 256, CAFILE, CAPATH, CERT, KEY, HELP, VERSION };

const option LONG_OPTIONS[] = {
    {"password-file", required_argument, nullptr, PASSWORD_FILE},
    {"cafile", required_argument, nullptr, CAFILE},
    {"capath", required_argument, nullptr, CAPATH},
    {"cert", required_argument, nullptr, CERT},
    {"key", required_argument, nullptr, KEY},
    {"help", no_argument, nullptr, HELP},
    {"version", no_argument, nullptr, VERSION},
    {nullptr, 0, nullptr, 0},
};

void usage()
{
    fputs("usage: evsem-mqtt [-h host] [-p port] [-u user] [-P password |\n"
          "                  --password-file file] [--cafile file] "
          "[--capath dir]\n"
          "                  [--cert file --key file] [-i client-id] "
          "[-k keepalive]\n"
          "                  [-q qos] [-t prefix] [name]\n"
          "       evsem-mqtt --help | --version\n"
          "\n"
          "Publish the state of a named event semaphore, by default\n"
          "\\sem32\\dcd_tracker, to an MQTT broker, retained: PREFIX/state is\n"
          "free, occupied or unknown, PREFIX/availability online or offline.\n"
          "The prefix is dcd_tracker/HOSTNAME unless -t gives one.\n",
          stdout);
}

Parsed bad(const char* what, const char* arg)
{
    fprintf(stderr, "evsem-mqtt: %s '%s' (see evsem-mqtt --help)\n", what, arg);
    return Parsed::BAD;
}

bool number(const char* text, int low, int high, int& value)
{
    const char* end = text + strlen(text);
    auto [p, ec] = std::from_chars(text, end, value);
    return *text != '\0' && ec == std::errc() && p == end && value >= low &&
           value <= high;
}

// The first line of the file, without its newline.
bool readPassword(const char* path, std::string& password)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return false;
    char buf[1024];
    ssize_t n = read(fd, buf, sizeof buf);
    int e = errno;
    close(fd);
    errno = e;
    if (n < 0)
        return false;
    password.assign(buf, static_cast<size_t>(n));
    password = password.substr(0, password.find('\n'));
    if (!password.empty() && password.back() == '\r')
        password.pop_back();
    return true;
}

std::string defaultPrefix()
{
    char host[256] = "localhost";
    if (gethostname(host, sizeof host - 1) != 0)
        strcpy(host, "localhost");
    host[sizeof host - 1] = '\0';
    return std::string("dcd_tracker/") + host;
}

} // namespace

Parsed parseOptions(int argc, char* argv[], Options& opts)
{
    opterr = 0;
    int c;
    while ((c = getopt_long(argc, argv, ":h:p:u:P:i:k:q:t:", LONG_OPTIONS,
                            nullptr)) != -1) {
        switch (c) {
        case 'h':
            opts.host = optarg;
            break;
        case 'p':
            if (!number(optarg, 1, 65535, opts.port))
                return bad("invalid port", optarg);
            break;
        case 'u':
            opts.user = optarg;
            break;
        case 'P':
            if (opts.hasPassword)
                return bad("one password only; again", "-P");
            opts.password = optarg;
            opts.hasPassword = true;
            break;
        case PASSWORD_FILE:
            if (opts.hasPassword)
                return bad("one password only; again", "--password-file");
            if (!readPassword(optarg, opts.password)) {
                fprintf(stderr, "evsem-mqtt: %s: %s\n", optarg,
                        strerror(errno));
                return Parsed::BAD;
            }
            opts.hasPassword = true;
            break;
        case 'i':
            opts.clientId = optarg;
            break;
        case 'k':
            if (!number(optarg, 5, 65535, opts.keepalive))
                return bad("invalid keepalive", optarg);
            break;
        case 'q':
            if (!number(optarg, 0, 2, opts.qos))
                return bad("invalid qos", optarg);
            break;
        case 't':
            if (*optarg == '\0' || strpbrk(optarg, "+#") != nullptr)
                return bad("invalid topic prefix", optarg);
            opts.prefix = optarg;
            break;
        case CAFILE:
            opts.cafile = optarg;
            break;
        case CAPATH:
            opts.capath = optarg;
            break;
        case CERT:
            opts.cert = optarg;
            break;
        case KEY:
            opts.key = optarg;
            break;
        case HELP:
            usage();
            return Parsed::DONE;
        case VERSION:
            printf("evsem-mqtt %s\n", EVSEM_VERSION);
            return Parsed::DONE;
        case ':':
            return bad("missing value for", argv[optind - 1]);
        default:
            return bad("unknown option", argv[optind - 1]);
        }
    }
    if (optind < argc)
        opts.name = argv[optind++];
    if (optind < argc)
        return bad("unexpected argument", argv[optind]);
    if (opts.cert.empty() != opts.key.empty())
        return bad("--cert and --key go together; missing",
                   opts.cert.empty() ? "--cert" : "--key");
    if (!opts.cert.empty() && !opts.tls())
        return bad("a client certificate needs", "--cafile or --capath");
    if (opts.hasPassword && opts.user.empty())
        return bad("a password needs", "-u");
    if (opts.port == 0)
        opts.port = opts.tls() ? 8883 : 1883;
    if (opts.prefix.empty())
        opts.prefix = defaultPrefix();
    return Parsed::RUN;
}
