#include "mqtt/json.h"

#include <cstdlib>

namespace mqtt {

namespace {

class Reader {
public:
    explicit Reader(const std::string& text) : s(text) {}

    bool document(Json& out)
    {
        return value(out, 0) && (space(), at == s.size() || fail("after"));
    }
    std::string error;

private:
    bool fail(const char* what)
    {
        if (error.empty())
            error = std::string(what) + " at byte " + std::to_string(at);
        return false;
    }
    void space()
    {
        while (at < s.size() && (s[at] == ' ' || s[at] == '\t' ||
                                 s[at] == '\n' || s[at] == '\r'))
            at++;
    }
    bool literal(const char* word)
    {
        std::string w = word;
        if (s.compare(at, w.size(), w) != 0)
            return fail("bad literal");
        at += w.size();
        return true;
    }
    bool value(Json& out, int depth)
    {
        space();
        if (at >= s.size() || depth > 32)
            return fail("no value");
        switch (s[at]) {
        case '{':
            return object(out, depth);
        case '[':
            return array(out, depth);
        case '"':
            out.kind = Json::STRING;
            return string(out.text);
        case 't':
            out.kind = Json::BOOL;
            out.boolean = true;
            return literal("true");
        case 'f':
            out.kind = Json::BOOL;
            return literal("false");
        case 'n':
            return literal("null");
        }
        return number(out);
    }
    bool number(Json& out)
    {
        size_t start = at;
        if (at < s.size() && s[at] == '-')
            at++;
        if (at >= s.size() || !isdigit(static_cast<unsigned char>(s[at])))
            return fail("bad number");
        if (s[at] == '0' && at + 1 < s.size() &&
            isdigit(static_cast<unsigned char>(s[at + 1])))
            return fail("leading zero");
        while (at < s.size() &&
               (isdigit(static_cast<unsigned char>(s[at])) || s[at] == '.' ||
                s[at] == 'e' || s[at] == 'E' || s[at] == '+' || s[at] == '-'))
            at++;
        char* end = nullptr;
        std::string digits = s.substr(start, at - start);
        out.kind = Json::NUMBER;
        out.number = strtod(digits.c_str(), &end);
        return *end == '\0' || fail("bad number");
    }
    bool hex4(unsigned& code)
    {
        if (at + 4 > s.size())
            return fail("short \\u");
        code = 0;
        for (int i = 0; i < 4; i++) {
            char c = s[at++];
            int d = isdigit(static_cast<unsigned char>(c)) ? c - '0'
                    : (c >= 'a' && c <= 'f')               ? c - 'a' + 10
                    : (c >= 'A' && c <= 'F')               ? c - 'A' + 10
                                                           : -1;
            if (d < 0)
                return fail("bad \\u");
            code = code * 16 + static_cast<unsigned>(d);
        }
        return true;
    }
    static void utf8(unsigned code, std::string& out)
    {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool escape(std::string& out)
    {
        if (at >= s.size())
            return fail("short escape");
        char c = s[at++];
        const std::string from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        if (size_t i = from.find(c); i != std::string::npos) {
            out += to[i];
            return true;
        }
        unsigned code = 0;
        if (c != 'u' || !hex4(code))
            return fail("bad escape");
        utf8(code, out); // surrogates pass as they are: none are sent
        return true;
    }
    bool string(std::string& out)
    {
        at++; // the quote
        while (at < s.size() && s[at] != '"') {
            unsigned char c = static_cast<unsigned char>(s[at++]);
            if (c < 0x20)
                return fail("control character in a string");
            if (c != '\\')
                out += static_cast<char>(c);
            else if (!escape(out))
                return false;
        }
        if (at >= s.size())
            return fail("unterminated string");
        at++;
        return true;
    }
    bool array(Json& out, int depth)
    {
        out.kind = Json::ARRAY;
        at++;
        space();
        if (at < s.size() && s[at] == ']')
            return at++, true;
        for (;;) {
            out.items.emplace_back();
            if (!value(out.items.back(), depth + 1))
                return false;
            space();
            if (at < s.size() && s[at] == ',') {
                at++;
                continue;
            }
            if (at < s.size() && s[at] == ']')
                return at++, true;
            return fail("expected , or ]");
        }
    }
    bool object(Json& out, int depth)
    {
        out.kind = Json::OBJECT;
        at++;
        space();
        if (at < s.size() && s[at] == '}')
            return at++, true;
        for (;;) {
            space();
            std::string key;
            if (at >= s.size() || s[at] != '"' || !string(key))
                return fail("expected a key");
            space();
            if (at >= s.size() || s[at++] != ':')
                return fail("expected :");
            if (out.members.count(key) != 0)
                return fail("duplicate key");
            if (!value(out.members[key], depth + 1))
                return false;
            space();
            if (at < s.size() && s[at] == ',') {
                at++;
                continue;
            }
            if (at < s.size() && s[at] == '}')
                return at++, true;
            return fail("expected , or }");
        }
    }

    const std::string& s;
    size_t at = 0;
};

} // namespace

const Json* Json::get(const std::string& key) const
{
    auto it = members.find(key);
    return kind == OBJECT && it != members.end() ? &it->second : nullptr;
}

std::optional<std::string> Json::string(const std::string& key) const
{
    const Json* j = get(key);
    if (j == nullptr || j->kind != STRING)
        return std::nullopt;
    return j->text;
}

std::optional<Json> parseJson(const std::string& text, std::string& error)
{
    Reader r(text);
    Json out;
    if (!r.document(out)) {
        error = r.error;
        return std::nullopt;
    }
    return out;
}

} // namespace mqtt
