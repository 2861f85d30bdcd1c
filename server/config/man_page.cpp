// The manual page: fixed sections around the OPTIONS that the option table lists.
#include "config/man_page.h"

#include "config/option_table.h"

namespace quoril::server {

// Works in one pass from text to out, so the backslashes it inserts are not escaped again; text
// must be plain, as a second pass would make the escapes themselves visible. "--root" becomes
// "\-\-root", newlines are copied as they are and empty text gives an empty string. manPage runs
// the table's strings through it, but not kHead and kTail, which are roff already.
std::string roffEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') {
            // \e prints the escape character itself; a lone backslash would make roff read the
            // characters after it as an escape sequence.
            out += "\\e";
        } else if (c == '-') {
            // A plain - may be set as a typographic hyphen, which spoils options that are copied
            // from the page or searched for in it; \- is the minus sign.
            out += "\\-";
        } else {
            // A dot or an apostrophe at the start of an input line marks a roff request, which
            // would be run instead of shown. The zero-width \& in front makes it text: ".py files"
            // becomes "\&.py files". The start of text counts as a line start, which is right for
            // a help text, as manPage puts a newline before it; in mid-line the \& shows nothing.
            if ((c == '.' || c == '\'') && (out.empty() || out.back() == '\n')) out += "\\&";
            out += c;
        }
    }
    return out;
}

namespace {

// Roff written by hand, with its minus signs already escaped. The first raw string stops at the
// version so that QUORIL_VERSION, which must be a string literal, is joined in at compile time. A
// closing parenthesis followed by a double quote would end the raw text. Requests such as .SH work
// only at the start of a line, so the text must not be indented, and its last newline is needed by
// the heading that manPage appends.
constexpr const char* kHead =
    R"(.TH QUORIL\-SERVER 1 "" "quoril )" QUORIL_VERSION R"(" "User Commands"
.SH NAME
quoril\-server \- HTTP/1.1 server for Python WSGI applications through the quoril ISAPI extension
.SH SYNOPSIS
.B quoril\-server
.RI [ options ]
.I MODULE\fB:\fPCALLABLE
.br
.B quoril\-server
.B \-\-root
.I DIR
.RI [ options ]
.br
.B quoril\-server \-\-config
.I FILE
.RI [ options ]
.SH DESCRIPTION
Given
.IR MODULE : CALLABLE
(as gunicorn takes it),
.B quoril\-server
serves that WSGI callable: each worker imports
.I MODULE
once, before it accepts a connection, and keeps it; a module that cannot be imported stops
the start with its traceback.
Every URL under
.B \-\-mount
(default /) goes to the callable, with
.B SCRIPT_NAME
the mount and
.B PATH_INFO
the rest, unless it names a static file under
.BR \-\-root ;
no script of the root runs there.
The working directory (unless it is /) comes first among the folders the app imports from.
.PP
With
.BR \-\-root ,
.B quoril\-server
serves the files under the document root
.I DIR
and runs the Python scripts among them as WSGI applications (PEP 3333) through
.BR libquoril.so ,
an ISAPI extension that embeds CPython.
Every URL ending in
.B .py
goes to the extension; a URL continuing past an existing
.B *.py
file goes to that script (the rest is its
.BR PATH_INFO );
a directory URL uses the directory's
.BR index.py .
A script defines
.B application
as PEP 3333 describes.
Every other URL names a static file, served with ETag, Last\-Modified, ranges and sendfile;
names starting with a dot and files outside the root are never served.
.PP
A master process binds the listening sockets and starts the worker processes
.RB ( \-\-processes ),
each of which loads the extension and its own interpreter and serves the connections
that its sockets take.
A worker that dies is replaced; the master restarts workers on
.B SIGHUP
without dropping a request.
.PP
Options are given as \fB\-\-\fP\fIname value\fP or \fB\-\-\fP\fIname\fP\fB=\fP\fIvalue\fP.
With
.B \-\-config
the file's options come first and the command line's override them;
a repeatable option given on the command line replaces the file's values.
)";

// Option names and sample settings in this text do not come from the table, so a row renamed there
// has to be renamed here by hand. In the examples, \e at a line end shows the shell's continuation
// backslash; a bare backslash there would make roff join the two lines.
constexpr const char* kTail = R"(.SH CONFIGURATION FILE
The file that
.B \-\-config
names holds one option a line: its long name with or without the leading
.BR \-\- ,
blanks, then its value
.RB ( "listen 127.0.0.1:8080" ).
A flag stands alone on its line
.RB ( quiet ).
Blank lines are ignored, and a
.B #
that starts a line or follows a blank starts a comment; a
.B #
inside a value is part of it.
A value is the rest of its line, never the next line.
A config file cannot name another, nor hold
.BR \-\-help " or " \-\-version .
An unknown option, a missing value or a bad one stops the start with the file's name and the
line's number.
.PP
.EX
# /etc/quoril/quoril\-server.conf
root /srv/site
python\-path /srv/lib
listen unix:/run/quoril/quoril.sock
trusted\-proxy unix
access\-log /var/log/quoril/access.log
access\-log\-format combined
.EE
.SH SIGNALS
.TP
.BR SIGTERM ", " SIGINT
Stop: the listening sockets close, idle connections close, requests in flight get the
.B \-\-shutdown\-timeout
to finish, then each worker calls the extension's TerminateExtension and the server exits
with status 0.
A second signal cuts the wait short.
The server always exits within the shutdown time\-out plus 10 seconds, with status 1 if requests
were still running or TerminateExtension had not returned.
.TP
.B SIGHUP
Reload: the access log is reopened and a new worker is started for each one serving; once a new
worker is ready, the old one stops accepting and finishes its requests.
New workers load the extension and the scripts afresh and read the TLS certificate and key
again; a new worker that cannot start leaves the old one serving.
The options and the config file are not read again.
Under systemd the server reports RELOADING, then READY.
.TP
.B SIGUSR1
Reopen the access log in the master and in every worker (after a log rotation).
With
.BR \-\-user ,
the master makes the new access and event log files and gives them to that user, then the
workers open them.
.SH FILES
.TP
.I /etc/quoril/quoril\-server.conf
The configuration of the Debian package's service.
.TP
.IR libquoril.so
The extension, taken from beside the program when it is there (a build tree), else from
.IR quoril/libquoril.so
in the library folder of the installation, found relative to the program; see
.BR \-\-extension .
.TP
.IR /lib/systemd/system/quoril\-server.service ", " quoril\-server.socket
The service (Type=notify: READY, RELOADING and STOPPING are reported) and its socket unit.
Sockets passed by the service manager take the place of
.BR \-\-listen ;
one named
.B tls
speaks TLS.
.TP
.I /usr/share/quoril/examples
Example scripts, which the package's configuration serves.
.TP
.I /etc/logrotate.d/quoril\-server
Rotates
.I /var/log/quoril/*.log
daily and sends SIGUSR1 to the master.
.TP
.I /usr/share/doc/quoril\-server/running\-as\-a\-service.md
Running the service: port 443, a key only root may read, unix\-socket permissions, the unit's
hardening, writable folders for an app, log rotation, metrics.
.SH ENVIRONMENT
.TP
.BR PYTHONPATH ", " PYTHONHOME
Ignored: the scripts import from the standard library, the
.B \-\-python\-path
folders, the
.B \-\-venv
and Debian's dist\-packages, in that order.
.TP
.BR LISTEN_FDS ", " LISTEN_PID ", " LISTEN_FDNAMES
Sockets passed by systemd's socket activation.
.TP
.B NOTIFY_SOCKET
Where the service's state is reported.
.TP
.B TMPDIR
The folder of the unnamed temporary files that hold large request bodies and the responses
slow clients cannot take yet (default
.IR /tmp ).
.SH EXIT STATUS
.TP
.B 0
Stopped by a signal after every request finished; or
.BR \-\-help " or " \-\-version .
.TP
.B 1
The start failed (the document root, a listening address, the access or event log, the
extension or the first workers), or a stop had to cut requests short.
.TP
.B 2
A bad option, option value or config file.
.TP
.B 3
The app could not be imported (its traceback is on standard error).
.SH EXAMPLES
A folder of scripts on the default address:
.PP
.EX
quoril\-server \-\-root /srv/site
curl http://127.0.0.1:8080/hello.py
.EE
.PP
A Flask application in the package
.I shop
of the working directory, with its
.I static/
folder served by the server, and new workers at every edit of a module:
.PP
.EX
quoril\-server shop:app \-\-static /static=shop/static \-\-reload
curl http://127.0.0.1:8080/users/7
.EE
.PP
A script that binds its own
.B application
is run afresh at each request, with the modules it imports kept:
.PP
.EX
# /srv/site/app.py
from myapp import app as application
.EE
.PP
.EX
quoril\-server \-\-root /srv/site \-\-python\-path /srv/lib \-\-processes auto
curl http://127.0.0.1:8080/app.py/users/7
.EE
.PP
Behind nginx over a unix socket, believing the proxy's X\-Forwarded\-For and
X\-Forwarded\-Proto:
.PP
.EX
quoril\-server \-\-root /srv/site \-\-listen unix:/run/quoril/quoril.sock \e
    \-\-trusted\-proxy unix
.EE
.PP
.EX
location / {
    proxy_pass http://unix:/run/quoril/quoril.sock;
    proxy_set_header Host $host;
    proxy_set_header X\-Forwarded\-For $proxy_add_x_forwarded_for;
    proxy_set_header X\-Forwarded\-Proto $scheme;
}
.EE
.PP
TLS on port 443 (a port below 1024 needs root, CAP_NET_BIND_SERVICE or the socket unit),
with plain HTTP beside it:
.PP
.EX
quoril\-server \-\-root /srv/site \-\-listen\-tls 0.0.0.0:443 \-\-listen 0.0.0.0:80 \e
    \-\-tls\-cert /etc/quoril/cert.pem \-\-tls\-key /etc/quoril/key.pem
.EE
.PP
The same started as root with a key only root may read: the master binds the ports and reads
the key, the workers run as www\-data before any Python does:
.PP
.EX
quoril\-server \-\-root /srv/site \-\-listen\-tls 0.0.0.0:443 \e
    \-\-tls\-cert /etc/ssl/certs/site.pem \-\-tls\-key /etc/ssl/private/site.key \e
    \-\-user www\-data \-\-group www\-data
.EE
.PP
Metrics for Prometheus from the master, on the loopback interface:
.PP
.EX
quoril\-server \-\-root /srv/site \-\-processes auto \-\-status\-listen 127.0.0.1:9100
curl http://127.0.0.1:9100/metrics
.EE
.SH SEE ALSO
.BR systemd.socket (5),
.BR nginx (8)
)";

}  // namespace

// Joins kHead, one entry for each visible row in table order, and kTail. The entry for max-queue
// is .TP, then \fB\-\-max\-queue\fR \fIN\fR on one line, then the help text, then (default 1000)
// with a full stop. The options of the running server play no part in it.
std::string manPage() {
    std::string out = kHead;
    out += ".SH OPTIONS\n";
    for (const OptionRow& row : optionRows()) {
        // traits is a set of bits, so kHidden is tested with & and may stand beside other bits.
        // --man is the one row left out this way.
        if (row.traits & kHidden) continue;
        // .TP takes the next input line as the tag and indents what follows, so the name and the
        // value name must share a line and the help must start after a newline.
        out += ".TP\n\\fB\\-\\-" + roffEscape(row.name) + "\\fR";
        if (row.takesValue()) out += " \\fI" + roffEscape(row.valueName) + "\\fR";
        out += "\n" + roffEscape(row.help);
        // byDefault is printed even where kDescribedDefault keeps it from the setter, so --group
        // shows "(default USER's own group)". The newline starts a new input line only; roff fills
        // it into the same paragraph.
        if (!row.byDefault.empty()) out += "\n(default " + roffEscape(row.byDefault) + ")";
        // The table's help texts end without a full stop because it is added here, after the
        // default if there is one.
        out += ".\n";
    }
    out += kTail;
    return out;
}

}  // namespace quoril::server
