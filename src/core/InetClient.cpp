/*
 * Builds the strings the WinINet client needs (user agent, proxy list, host and port, object path)
 * and drives one client through session, connection, request, send, read and close. Each open step
 * does nothing unless the handle before it exists and its own does not, so the steps must come in
 * that order. Every failure stores a code in FLastError before LogFailure writes the line, so the
 * line carries that step's code. The stop check is asked at the start of each open step and around
 * the read, and it is handed to the session so that a running transfer can be cancelled.
 */
#include "core/InetClient.h"

#include "core/TextUtils.h"

QString UserAgentString(const QString& programVersion) {
    return QStringLiteral("OrdvikAgent ") + programVersion;
}

QString ProxyList(const QString& proxyAddr, int proxyPort) {
    const QString port = QString::number(proxyPort);
    return QStringLiteral("http=http://") + proxyAddr + u':' + port + QStringLiteral(" https=https://") +
           proxyAddr + u':' + port;
}

namespace {

QString WithoutScheme(const QString& address) {
    const qsizetype slashes = address.indexOf(QStringLiteral("//"));
    return slashes >= 0 ? address.mid(slashes + 2) : address;
}

} // namespace

TServerAddress SplitServerAddress(const QString& address, int defaultPort) {
    QString rest = WithoutScheme(address);
    const qsizetype slash = rest.indexOf(u'/');
    if (slash >= 0)
        rest.truncate(slash);
    const qsizetype colon = rest.indexOf(u':');
    if (colon < 0)
        return {rest, defaultPort};
    // StrictToInt throws EConvertError on a port text such as "84x"; Connect catches it.
    return {rest.left(colon), StrictToInt(rest.mid(colon + 1))};
}

QString ObjectPath(const QString& address, const QString& resource) {
    const QString rest = WithoutScheme(address);
    const qsizetype slash = rest.indexOf(u'/');
    const QString path = slash >= 0 ? rest.mid(slash) : QString();
    return path.endsWith(u'/') ? path + resource : path + u'/' + resource;
}

TInetClient::TInetClient(TLogHandler log, TStopCheck stopped)
    : FLog(std::move(log)), FStopped(std::move(stopped)) {}

TInetClient::~TInetClient() = default;

bool TInetClient::Stopped() const {
    // Without a stop check the client never counts as stopped.
    return FStopped && FStopped();
}

void TInetClient::Log(const QString& text, int code) const {
    if (FLog)
        FLog(text, code);
}

void TInetClient::LogFailure(const QString& text) const {
    // A transfer cancelled by the owner's own stop is no failure: the owner has logged the stop.
    if (FLastError == static_cast<int>(ERROR_INTERNET_OPERATION_CANCELLED) && Stopped())
        return;
    Log(text, FLastError);
}

bool TInetClient::OpenSession() {
    // While stopped, or with a session already open, no new session is made and the present state
    // is returned, so a second call is harmless.
    if (Stopped() || FSession)
        return HasSession();
    FSession = TInetSession::Open(UserAgentString(ProgramVersion),
                                  ProxyAddr.isEmpty() ? QString() : ProxyList(ProxyAddr, ProxyPort));
    if (!FSession) {
        FLastError = static_cast<int>(GetLastInetError());
        LogFailure(QStringLiteral("Не удалось создать сессию связи."));
        return false;
    }
    FSession->SetTimeouts(Timeouts);
    // The session gets the same stop check so that a stalled transfer can be cancelled; LogFailure
    // then suppresses the cancellation code.
    FSession->SetCancelCheck(FStopped);
    Log(QStringLiteral("Сессия связи создана."), 0);
    return true;
}

bool TInetClient::Connect(const QString& address, int defaultPort) {
    if (Stopped() || !FSession || FConnection)
        return HasConnection();
    TServerAddress server;
    // split becomes false when the port text is rejected: no connection is tried, and the line is
    // written with -1 directly, not through LogFailure.
    bool split = true;
    try {
        server = SplitServerAddress(address, defaultPort);
    } catch (const EConvertError&) {
        split = false;
        FLastError = -1;
        Log(QStringLiteral("Не удалось создать соединение. Порт в адресе сервера \"") + address +
                QStringLiteral("\" не является целым числом."),
            -1);
    }
    if (split) {
        // The cast keeps the low 16 bits, so a written port of 65536 becomes 0.
        FConnection = TInetConnection::Open(*FSession, server.Host, static_cast<quint16>(server.Port));
        if (FConnection) {
            Log(QStringLiteral("Соединения создано."), 0);
        } else {
            FLastError = static_cast<int>(GetLastInetError());
            LogFailure(QStringLiteral("Не удалось создать соединение."));
        }
    }
    // Also reached after a rejected port or a failed open. When a proxy user is set, each
    // credential step then fails with ERROR_INTERNET_INCORRECT_HANDLE_TYPE and writes its failure
    // line.
    SetProxyCredentials();
    return HasConnection();
}

void TInetClient::SetProxyCredentials() {
    if (ProxyUser.isEmpty())
        return;
    // A step logs success with code 0, or stores the failure code before LogFailure writes it. The
    // password step runs even when the user-name step failed.
    const auto step = [this](bool done, const QString& success, const QString& failure) {
        if (done) {
            Log(success, 0);
            return;
        }
        FLastError =
            static_cast<int>(FConnection ? GetLastInetError() : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        LogFailure(failure);
    };
    step(FConnection && FConnection->SetProxyUserName(ProxyUser),
         QStringLiteral("Пользователь прокси установлен в соединение."),
         QStringLiteral("Не удалось установить пользователя прокси в соединение."));
    step(FConnection && FConnection->SetProxyPassword(ProxyPass),
         QStringLiteral("Пароль пользователя прокси установлен в соединение."),
         QStringLiteral("Не удалось установить пароль пользователя прокси в соединение."));
}

bool TInetClient::OpenRequest(const QString& verb, const QString& object, quint32 flags,
                              const QString& successText, const QString& failureText) {
    // Same guard as OpenSession: while stopped, or with a request already open, it only reports
    // whether a request exists.
    if (Stopped() || !FConnection || FRequest)
        return HasRequest();
    FRequest = TInetRequest::Open(*FConnection, verb, object, flags);
    if (!FRequest) {
        FLastError = static_cast<int>(GetLastInetError());
        LogFailure(failureText);
        return false;
    }
    Log(successText, 0);
    return true;
}

bool TInetClient::SetClientCert(const TClientCertContext* cert) {
    if (Stopped() || !FRequest)
        return false;
    if (cert && FRequest->SetClientCert(cert)) {
        Log(QStringLiteral("Сертификат установлен в запрос."), 0);
        return true;
    }
    // A null certificate counts as a failure with ERROR_INTERNET_BAD_OPTION_VALUE, not as a skip,
    // so a missing certificate still writes its line.
    FLastError = static_cast<int>(cert ? GetLastInetError() : ERROR_INTERNET_BAD_OPTION_VALUE);
    LogFailure(QStringLiteral("Не удалось установить сертификат в запрос."));
    return false;
}

bool TInetClient::Send(const QString& headers, const QByteArray& body) {
    // No line here: the caller writes it with LogFailure, which reads the code set in this method.
    if (!FRequest) {
        FLastError = static_cast<int>(ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
        return false;
    }
    if (FRequest->Send(headers, body))
        return true;
    FLastError = static_cast<int>(GetLastInetError());
    return false;
}

TInetClient::TReadResult TInetClient::ReadAnswer(QByteArray& answer) {
    answer.clear();
    // The body goes into one buffer as it arrives and is taken over at once, never copied piece by piece.
    bool read = false;
    if (!Stopped()) {
        read = FRequest && FRequest->ReadAll(answer);
        if (!read)
            FLastError =
                static_cast<int>(FRequest ? GetLastInetError() : ERROR_INTERNET_INCORRECT_HANDLE_TYPE);
    }
    // The stop check is asked again after the read, so a stop during the transfer turns any
    // outcome, even a complete body, into Stopped, and the body is dropped.
    if (Stopped()) {
        answer.clear();
        return TReadResult::Stopped;
    }
    if (!read) {
        answer.clear();
        return TReadResult::Failed;
    }
    return TReadResult::Complete;
}

void TInetClient::CloseRequest(const QString& successText) {
    if (!FRequest)
        return;
    // The line follows the reset, so it is written only when a request was actually open.
    FRequest.reset();
    Log(successText, 0);
}

void TInetClient::CloseConnection() {
    if (!FConnection)
        return;
    FConnection.reset();
    Log(QStringLiteral("Соединение закрыто."), 0);
}

void TInetClient::CloseSession() {
    if (!FSession)
        return;
    FSession.reset();
    Log(QStringLiteral("Сессия закрыта."), 0);
}
