#pragma once
// Winsock's name resolution: getaddrinfo and freeaddrinfo with the addrinfo record and the
// AF_/SOCK_/IPPROTO_ constants, as the platform declares them. The system resolver serves them;
// no WSAStartup is needed (nor refused) here.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
