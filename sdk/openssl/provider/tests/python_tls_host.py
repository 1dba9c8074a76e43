"""A TLS host on Python's ssl module (the system's libssl, so whatever openssl.cnf loads).

  python_tls_host.py serve CERT KEY [--require-client CA]
      prints the port it listens on (a kernel port on 127.0.0.1), then answers every connection
      with "ok" until killed; a connection whose handshake fails is reported on standard output
      as "handshake failed: ..." and the next one is served.
  python_tls_host.py connect PORT CA PROTOCOL [--cert CERT --key KEY]
      one handshake with server name "localhost" (PROTOCOL "1.2" or "1.3"), prints the
      server's answer, the protocol and the cipher; status 1 with the error on failure.
  python_tls_host.py load CERT KEY
      load_cert_chain only: prints "loaded", or the error with status 1.
"""
import socket
import ssl
import sys


def version(name):
    return {"1.2": ssl.TLSVersion.TLSv1_2, "1.3": ssl.TLSVersion.TLSv1_3}[name]


def serve(cert, key, client_ca):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if client_ca:
        context.verify_mode = ssl.CERT_REQUIRED
        context.load_verify_locations(client_ca)
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    print(listener.getsockname()[1], flush=True)
    while True:
        connection, _ = listener.accept()
        try:
            with context.wrap_socket(connection, server_side=True) as tls:
                tls.recv(16)
                tls.sendall(b"ok\n")
        except (ssl.SSLError, OSError) as error:
            print("handshake failed:", error, flush=True)


def connect(port, ca, protocol, cert, key):
    context = ssl.create_default_context(cafile=ca)
    context.minimum_version = context.maximum_version = version(protocol)
    if cert:
        context.load_cert_chain(cert, key)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=60) as connection:
            with context.wrap_socket(connection, server_hostname="localhost") as tls:
                tls.sendall(b"hi")
                answer = tls.recv(16).decode().strip()
                print(answer, tls.version(), tls.cipher()[0])
                return 0 if answer == "ok" else 1
    except (ssl.SSLError, OSError) as error:
        print("error:", error)
        return 1


def main(argv):
    options = {argv[i]: argv[i + 1] for i in range(len(argv) - 1) if argv[i].startswith("--")}
    if argv[0] == "serve":
        serve(argv[1], argv[2], options.get("--require-client"))
        return 0
    if argv[0] == "connect":
        return connect(int(argv[1]), argv[2], argv[3], options.get("--cert"),
                       options.get("--key"))
    if argv[0] == "load":
        try:
            ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER).load_cert_chain(argv[1], argv[2])
        except ssl.SSLError as error:
            print("error:", error)
            return 1
        print("loaded")
        return 0
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
