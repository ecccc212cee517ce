#pragma once
// The Russian texts of the WinINet error codes that the system's message table may lack.

#include <QString>
#include <memory>
#include <optional>
#include <vector>

class TInetErrorList {
public:
    int Count() const { return static_cast<int>(FEntries.size()); }
    int Code(int index) const { return FEntries.at(index).Code; }
    const QString& Text(int index) const { return FEntries.at(index).Text; }
    // Index of the first entry with this code, -1 when there is none.
    int IndexOfCode(int code) const;
    std::optional<QString> Find(int code) const;

private:
    friend std::unique_ptr<TInetErrorList> BuildInetErrorList();
    struct TEntry {
        int Code;
        QString Text;
    };
    TInetErrorList() = default;
    std::vector<TEntry> FEntries;
};

// The fixed table, in ascending code order.
std::unique_ptr<TInetErrorList> BuildInetErrorList();
