#include "exec/pg_engine.h"

#ifndef KORVEL_HAVE_LIBPQ_FE_H

namespace korvel::exec {

Result<Rows, ExecError> run_postgres(const Target&, const std::string&, const Limits&) {
    return fail(ExecError{ExecError::Code::Unavailable,
                          "this build of korvel has no PostgreSQL support: libpq-fe.h was not found when it was "
                          "built; install Debian's libpq-dev (scripts/setup.sh), then build again"});
}

}  // namespace korvel::exec

#else

#include <libpq-fe.h>
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>
#include <string_view>
#include <vector>

#include "exec/library.h"
#include "exec/values.h"

namespace korvel::exec {

namespace {

#define KORVEL_LIBPQ_FUNCTIONS(X)                                                                        \
    X(PQconnectdbParams) X(PQstatus) X(PQerrorMessage) X(PQfinish) X(PQsetNoticeProcessor) X(PQsendQuery) \
    X(PQsendQueryParams) X(PQconsumeInput) X(PQisBusy) X(PQgetResult) X(PQresultStatus)                   \
    X(PQresultErrorField) X(PQclear) X(PQsocket) X(PQgetCancel) X(PQcancel) X(PQfreeCancel) X(PQnfields)  \
    X(PQfname) X(PQftype) X(PQfmod) X(PQntuples) X(PQgetvalue) X(PQgetisnull) X(PQgetlength) X(PQhost)     \
    X(PQport) X(PQuser) X(PQdb) X(PQconninfoParse) X(PQconninfoFree)

struct Api {
#define KORVEL_LIBPQ_POINTER(name) decltype(&::name) name = nullptr;
    KORVEL_LIBPQ_FUNCTIONS(KORVEL_LIBPQ_POINTER)
#undef KORVEL_LIBPQ_POINTER
};

Result<Api, std::string> load_api() {
    auto lib = Library::open({"libpq.so.5"});
    if (!lib)
        return fail("PostgreSQL's client library is not installed (" + lib.error() +
                    "); korvel loads libpq.so.5 when a query runs on a postgres connection: install Debian's "
                    "libpq5");
    Api api;
#define KORVEL_LIBPQ_BIND(name) \
    if (!bind(*lib, api.name, #name)) return fail(fmt::format("{} lacks the function {}", lib->path(), #name));
    KORVEL_LIBPQ_FUNCTIONS(KORVEL_LIBPQ_BIND)
#undef KORVEL_LIBPQ_BIND
    return api;
}

const Result<Api, std::string>& api() {
    static const Result<Api, std::string> loaded = load_api();
    return loaded;
}

using Clock = std::chrono::steady_clock;

ExecError failed(std::string message) { return {ExecError::Code::Failed, std::move(message)}; }

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

struct ResultDeleter {
    const Api* a;
    void operator()(PGresult* r) const { a->PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultDeleter>;

// One connection, its deadline and the time bound it enforces from this side too:
// a statement that outlives the bound is cancelled even if the server's own
// statement_timeout was changed or never fired.
class Session {
public:
    Session(const Api& a, PGconn* conn, Clock::time_point deadline, std::chrono::milliseconds timeout,
            const std::atomic<bool>* cancel)
        : a_(a), conn_(conn), deadline_(deadline), timeout_(timeout), cancel_(cancel) {}
    ~Session() { a_.PQfinish(conn_); }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // Our own statements: simple protocol, several allowed.
    Result<ResultPtr, ExecError> run(const std::string& text) {
        if (!a_.PQsendQuery(conn_, text.c_str())) return fail(connection_error());
        return collect();
    }
    // Gives the statements that follow this much time from now.
    void extend(std::chrono::milliseconds more) { deadline_ = Clock::now() + more; }
    // Extended protocol: the server refuses a text holding more than one statement.
    Result<ResultPtr, ExecError> run_one(const std::string& text, const std::vector<std::string>& params = {}) {
        std::vector<const char*> values;
        for (const auto& p : params) values.push_back(p.c_str());
        if (!a_.PQsendQueryParams(conn_, text.c_str(), static_cast<int>(values.size()), nullptr, values.data(),
                                  nullptr, nullptr, 0))
            return fail(connection_error());
        return collect();
    }

private:
    ExecError connection_error() const {
        return failed("PostgreSQL connection failed: " + trimmed(a_.PQerrorMessage(conn_)));
    }

    ExecError statement_error(const PGresult* r) const {
        const char* state = a_.PQresultErrorField(r, PG_DIAG_SQLSTATE);
        if (state && std::string_view(state) == "57014")  // query_canceled: our statement_timeout
            return {ExecError::Code::Timeout, timeout_message(timeout_)};
        std::string message = "PostgreSQL: ";
        const char* primary = a_.PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
        message += primary ? primary : "the statement failed";
        for (const int field : {PG_DIAG_MESSAGE_DETAIL, PG_DIAG_MESSAGE_HINT})
            if (const char* more = a_.PQresultErrorField(r, field)) message += std::string("; ") + more;
        return failed(message);
    }

    void cancel() {
        if (PGcancel* c = a_.PQgetCancel(conn_)) {
            char error[256];
            a_.PQcancel(c, error, sizeof error);
            a_.PQfreeCancel(c);
        }
    }

    // Waits for every result of the statement sent last; keeps the first
    // failure, otherwise the last result.
    Result<ResultPtr, ExecError> collect() {
        ResultPtr kept{nullptr, ResultDeleter{&a_}};
        bool kept_error = false;
        bool cancelled = false;
        bool by_caller = false;
        auto deadline = deadline_;
        const auto stopped = [&] {
            return by_caller ? ExecError{ExecError::Code::Cancelled, std::string(kCancelledMessage)}
                             : ExecError{ExecError::Code::Timeout, timeout_message(timeout_)};
        };
        for (;;) {
            while (a_.PQisBusy(conn_)) {
                if (!cancelled && cancel_ && cancel_->load()) {
                    cancel();
                    cancelled = by_caller = true;
                    deadline = Clock::now() + std::chrono::seconds(5);
                    continue;
                }
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
                if (left.count() <= 0) {
                    if (cancelled) return fail(stopped());
                    cancel();
                    cancelled = true;
                    deadline = Clock::now() + std::chrono::seconds(5);  // for the server to acknowledge
                    continue;
                }
                // A caller's cancel flag is looked at every 20 ms.
                pollfd fd{a_.PQsocket(conn_), POLLIN, 0};
                ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left.count(), cancel_ ? 20 : 1000)));
                if (!a_.PQconsumeInput(conn_)) return fail(connection_error());
            }
            PGresult* r = a_.PQgetResult(conn_);
            if (!r) break;
            const auto status = a_.PQresultStatus(r);
            const bool error = status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK;
            if (kept_error) {
                a_.PQclear(r);
            } else {
                kept.reset(r);
                kept_error = error;
            }
        }
        if (cancelled) return fail(stopped());
        if (!kept) return fail(connection_error());
        if (kept_error) return fail(statement_error(kept.get()));
        return kept;
    }

    const Api& a_;
    PGconn* conn_;
    Clock::time_point deadline_;
    std::chrono::milliseconds timeout_;
    const std::atomic<bool>* cancel_;
};

void ignore_notice(void*, const char*) {}

// The keys a connection string sets (key=value pairs or a URI); libpq takes
// any other text as a database name.
std::vector<std::string> keys_of(const Api& a, const char* dsn) {
    std::vector<std::string> keys;
    char* error = nullptr;
    PQconninfoOption* options = a.PQconninfoParse(dsn, &error);
    if (!options) {
        std::free(error);
        keys.emplace_back("dbname");
        return keys;
    }
    for (const PQconninfoOption* o = options; o->keyword; ++o)
        if (o->val && *o->val) keys.emplace_back(o->keyword);
    a.PQconninfoFree(options);
    return keys;
}

// What a failed connection tried, as libpq reports it, and where each value came
// from: the connection string, the connection's fields, libpq's variables or its
// defaults. The usual surprise is a default nobody chose: the local socket, or
// the operating-system user.
std::string attempt(const Api& a, PGconn* conn, const Target& t, const char* dsn, bool fields) {
    const Connection& c = *t.connection;
    const auto from_dsn = dsn ? keys_of(a, dsn) : std::vector<std::string>{};
    struct Part {
        const char* key;
        const char* field;  // the connection's own field for it
        bool field_set;
        const char* variable;
        const char* fallback;  // libpq's default when nothing sets it
    };
    const Part parts[] = {
        {"host", "host", fields && c.host.has_value(), "PGHOST", "the local socket folder"},
        {"port", "port", fields && c.port.has_value(), "PGPORT", "libpq's default"},
        {"user", nullptr, false, "PGUSER", "the operating-system user"},
        {"dbname", "database", fields && c.database.has_value(), "PGDATABASE", "the user name"},
    };
    const char* values[] = {a.PQhost(conn), a.PQport(conn), a.PQuser(conn), a.PQdb(conn)};
    std::vector<std::string> said;
    for (std::size_t i = 0; i < std::size(parts); ++i) {
        const Part& p = parts[i];
        if (!values[i] || !*values[i]) continue;
        std::string origin;
        const char* env = std::getenv(p.variable);
        const auto in_dsn = [&](std::string_view key) {
            return std::find(from_dsn.begin(), from_dsn.end(), key) != from_dsn.end();
        };
        // PQhost reports hostaddr when the string gives only that.
        if (in_dsn(p.key) || (std::string_view(p.key) == "host" && in_dsn("hostaddr")))
            origin = fmt::format("from {}", *c.dsn_env);
        else if (p.field_set)
            origin = fmt::format("the connection's `{}`", p.field);
        else if (env && *env)
            origin = fmt::format("from {}", p.variable);
        else
            origin = fmt::format("{} is not set: {}", p.variable, p.fallback);
        const bool quote = std::string_view(p.key) != "port";
        said.push_back(fmt::format("{} {}{}{} ({})", std::string_view(p.key) == "dbname" ? "database" : p.key,
                                   quote ? "`" : "", values[i], quote ? "`" : "", origin));
    }
    std::string out;
    if (c.dsn_env && !dsn) out = fmt::format("{} (named by dsn_env) is not set", *c.dsn_env);
    if (said.empty()) return out;
    out += out.empty() ? "libpq tried " : "; libpq tried ";
    for (std::size_t i = 0; i < said.size(); ++i)
        out += (i == 0 ? "" : i + 1 == said.size() ? " and " : ", ") + said[i];
    return out;
}

Result<PGconn*, ExecError> connect(const Api& a, const Target& t, const Limits& limits) {
    const Connection& c = *t.connection;
    std::vector<std::pair<std::string, std::string>> params;
    params.emplace_back("fallback_application_name", "korvel");
    // libpq counts whole seconds and takes anything under 2 as 2.
    const auto wait = std::max<std::int64_t>(2, (limits.timeout.count() + 999) / 1000);
    params.emplace_back("connect_timeout", std::to_string(wait));
    const char* dsn = c.dsn_env ? std::getenv(c.dsn_env->c_str()) : nullptr;
    const bool expand = dsn && *dsn;
    if (expand) {
        params.emplace_back("dbname", dsn);
    } else {
        if (c.host) params.emplace_back("host", *c.host);
        if (c.port) params.emplace_back("port", std::to_string(*c.port));
        if (c.database) params.emplace_back("dbname", *c.database);
    }
    params.emplace_back("client_encoding", "UTF8");
    std::vector<const char*> keys, values;
    for (const auto& [k, v] : params) {
        keys.push_back(k.c_str());
        values.push_back(v.c_str());
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    PGconn* conn = a.PQconnectdbParams(keys.data(), values.data(), expand ? 1 : 0);
    if (!conn) return fail(failed("PostgreSQL: out of memory"));
    if (a.PQstatus(conn) != CONNECTION_OK) {
        std::string why = trimmed(a.PQerrorMessage(conn));
        const std::string tried = attempt(a, conn, t, expand ? dsn : nullptr, !expand);
        a.PQfinish(conn);
        return fail(failed(fmt::format("cannot connect to PostgreSQL through the connection `{}`: {}{}{}",
                                       t.connection_name, why, tried.empty() ? "" : "; ", tried)));
    }
    a.PQsetNoticeProcessor(conn, ignore_notice, nullptr);
    return conn;
}

// `{1,2,3}`: an array literal for a text parameter.
std::string array_text(const std::vector<long long>& items) {
    std::string out = "{";
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += ',';
        out += std::to_string(items[i]);
    }
    return out + "}";
}

Result<Rows, ExecError> fetch(const Api& a, Session& s, const std::string& sql, const Limits& limits) {
    // Outputs fixed for exact reading: ISO dates, floats that read back exactly.
    const auto begun = s.run(fmt::format("BEGIN READ ONLY; SET LOCAL statement_timeout = {}; "
                                         "SET LOCAL DateStyle = 'ISO'; SET LOCAL extra_float_digits = 1",
                                         limits.timeout.count()));
    if (!begun) return fail(begun.error());
    if (auto declared = s.run_one("DECLARE korvel_rows NO SCROLL CURSOR FOR " + sql); !declared)
        return fail(std::move(declared).error());
    // One row beyond the bound tells whether the answer was cut.
    const std::string count =
        limits.max_rows >= static_cast<std::uint64_t>(INT64_MAX) ? "ALL" : std::to_string(limits.max_rows + 1);
    KORVEL_TRY_INTO(auto fetched, s.run("FETCH FORWARD " + count + " FROM korvel_rows"));
    const PGresult* r = fetched.get();

    Rows rows;
    const int columns = a.PQnfields(r);
    std::vector<long long> oids, mods;
    for (int c = 0; c < columns; ++c) {
        rows.columns.push_back({a.PQfname(r, c), ""});
        oids.push_back(a.PQftype(r, c));
        mods.push_back(a.PQfmod(r, c));
    }
    const int count_rows = a.PQntuples(r);
    for (int i = 0; i < count_rows; ++i) {
        std::vector<Value> row;
        for (int c = 0; c < columns; ++c) {
            if (a.PQgetisnull(r, i, c)) {
                row.emplace_back();
                continue;
            }
            row.push_back(postgres_value(static_cast<unsigned>(oids[c]),
                                         std::string_view(a.PQgetvalue(r, i, c), a.PQgetlength(r, i, c))));
        }
        rows.rows.push_back(std::move(row));
    }
    if (rows.rows.size() > limits.max_rows) {
        rows.rows.resize(limits.max_rows);
        rows.truncated = true;
    }
    if (columns > 0) {
        auto names = s.run_one(
            "SELECT format_type(t, m) FROM unnest($1::oid[], $2::int4[]) WITH ORDINALITY AS c(t, m, i) ORDER BY i",
            {array_text(oids), array_text(mods)});
        if (!names) return fail(std::move(names).error());
        for (int c = 0; c < columns && c < a.PQntuples(names->get()); ++c)
            rows.columns[c].type = a.PQgetvalue(names->get(), c, 0);
    }
    return rows;
}

}  // namespace

Result<Rows, ExecError> run_postgres(const Target& target, const std::string& sql, const Limits& limits) {
    const auto& loaded = api();
    if (!loaded) return fail(ExecError{ExecError::Code::Unavailable, loaded.error()});
    const Api& a = *loaded;
    const auto deadline = Clock::now() + limits.timeout;
    KORVEL_TRY_INTO(auto conn, connect(a, target, limits));
    Session session(a, conn, deadline, limits.timeout, limits.cancel);
    auto rows = fetch(a, session, sql, limits);
    // Nothing the statement did survives, whatever the role may write.
    if (rows) {
        session.extend(std::chrono::seconds(5));
        // Its own failure leaves nothing either: closing the connection ends the transaction.
        (void)session.run("ROLLBACK");
    }
    return rows;
}

}  // namespace korvel::exec

#endif
