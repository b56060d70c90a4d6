// A page's session for the web HMI benchmarks: JSON methods posted from this process over the
// namespace's loopback with the session's signed header, each on a connection of its own.
#pragma once

#include <arpa/inet.h>
#include <cstdint>
#include <cstring>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/web/md5_hex.h"

namespace bench {

using webtest::Md5Hex;

struct SessionClient {
    std::string id, key;
    int cnonce = 0;

    // The whole POST of the method with the body, signed for the session.
    std::string Request(const std::string& method, const std::string& body)
    {
        const std::string c = std::to_string(++cnonce);
        return "POST /tarVI/?" + method + " HTTP/1.0\r\nX-TarVI: sessionid=\"" + id + "\", cnonce=\"" + c +
               "\", digest=\"" + Md5Hex(id + ":" + key + ":" + c) + "\"\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }

    // One POST on a connection of its own; the reply's body, empty on failure.
    std::string Post(const std::string& method, const std::string& body)
    {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        if (fd < 0)
            return {};
        timeval tv {30, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in sa {};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(80);
        sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const std::string request = Request(method, body);
        bool ok = connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
                  send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
        std::string reply;
        char buffer[65536];
        for (ssize_t n; ok && (n = recv(fd, buffer, sizeof buffer, 0)) > 0;)
            reply.append(buffer, static_cast<size_t>(n));
        close(fd);
        const size_t at = reply.find("\r\n\r\n");
        return ok && reply.compare(0, 15, "HTTP/1.0 200 OK") == 0 && at != std::string::npos ? reply.substr(at + 4)
                                                                                             : std::string();
    }
};

// "&address[]=R_1_0_INT16" and so on for the first n registers: a request's address entries.
inline std::string RegisterAddresses(uint32_t n)
{
    std::string list;
    for (uint32_t i = 1; i <= n; ++i)
        list += "&address[]=R_" + std::to_string(i) + "_0_INT16";
    return list;
}

// How often what occurs in text: the entries of an answer.
inline size_t Occurrences(const std::string& text, const char* what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += std::strlen(what))
        ++n;
    return n;
}

}  // namespace bench
