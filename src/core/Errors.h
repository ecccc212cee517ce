#pragma once
// Errors that carry a text for the user, like the class library's exceptions.

#include <QString>
#include <exception>

class EAgentError : public std::exception {
public:
    explicit EAgentError(QString message) : FMessage(std::move(message)), FUtf8(FMessage.toUtf8()) {}
    const QString& Message() const { return FMessage; }
    const char* what() const noexcept override { return FUtf8.constData(); }

private:
    QString FMessage;
    QByteArray FUtf8;
};
