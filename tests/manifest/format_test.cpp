// Reading and writing the manifest text: round trips, the byte form of rows, every failing row
// kind with its message, the CSV quoting rules, the line-length limit and CR LF input.

#include <gtest/gtest.h>

#include <sstream>
#include <streambuf>
#include <string>

#include "common/manifest/manifest.hpp"

namespace manifest {
namespace {

// Each letter of `flags` is cast straight to a FileFlag and stored as true, so the order and
// repetition of letters make no difference: "wr" and "rw" build the same entry.
FileEntry entry(std::string_view path, std::int64_t size, std::string_view hash,
                std::string_view flags, std::int64_t uncompressed = 0,
                std::string_view algorithm = "") {
    FileEntry e;
    e.setPath(path);
    e.Size = size;
    e.setHash(hash);
    for (char c : flags) e.Flags[static_cast<FileFlag>(c)] = true;
    e.UncompressedSize = uncompressed;
    e.setCompressionAlgorithm(algorithm);
    return e;
}

// Version is not a parameter here and stays as a new Manifest has it. A test that wants a version
// row sets the field afterwards.
Manifest make(std::string name, std::string hash, std::vector<FileEntry> entries) {
    Manifest m;
    m.RepositoryName = std::move(name);
    m.HashAlgorithm = std::move(hash);
    m.FileEntries = std::move(entries);
    return m;
}

// EXPECT is used because the fatal ASSERT macros cannot stand in a function that returns a value.
// After a failed Compose the caller still gets whatever reached the stream.
std::string composed(const Manifest& m) {
    std::ostringstream out;
    auto status = Compose(m, out);
    EXPECT_TRUE(status) << status.error().message();
    return out.str();
}

// A failed parse is recorded as a test failure and yields an empty Manifest, so the caller runs
// on. Callers should check the entry count before they index into FileEntries.
Manifest parsed(const std::string& text) {
    std::istringstream in(text);
    auto result = Parse(&in);
    EXPECT_TRUE(result) << result.error().message();
    return result ? *result : Manifest();
}

// The marker "<no error>" stands in for a message when parsing succeeds, so a comparison with an
// expected message then fails and shows why.
std::string parseError(const std::string& text) {
    std::istringstream in(text);
    auto result = Parse(&in);
    if (result) return "<no error>";
    return result.error().message();
}

TEST(ManifestFormat, RoundTripsThroughComposeAndParse) {
    const std::string hash = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=";
    std::vector<FileEntry> many;
    for (int i = 0; i < 3000; ++i) {
        many.push_back(entry("folder " + std::to_string(i) + "/" + std::string(60, 'p') + ".bin",
                             i * 1000, hash, i % 3 == 0 ? "rw" : "crw", i * 7, "zip"));
        // A row without the `c` flag has four columns and no place for these two values. They are
        // reset on every third entry, or the parsed manifest would differ from the original: entry
        // 3 would otherwise hold 21 and "zip" and read back without them.
        if (i % 3 == 0) many.back().UncompressedSize = 0, many.back().setCompressionAlgorithm("");
    }
    // The sizes include -1 and both ends of the 64-bit range, so sizes are signed and are not
    // checked for sense. The "quoting" case holds paths with a comma, quotes, a tab and non-ASCII
    // letters.
    const Manifest cases[] = {
        make("", "", {}),
        make("game", "sha256", {}),
        make("game", "sha256",
             {entry("bin", 0, "", "d"), entry("bin/app.exe", 1234, hash, "rwx"),
              entry("data/pack.zip", 99, hash, "crw", 4096, "zip"), entry("link", 5, hash, "sr"),
              entry("neg", -1, hash, ""), entry("big", INT64_MAX, hash, "r"),
              entry("small", INT64_MIN, hash, "r")}),
        make("quoting", "sha256",
             {entry("a,b", 1, hash, "rw"), entry("say \"hi\"", 2, hash, "rw"),
              entry("\\.", 3, hash, "rw"), entry("tab\there", 4, hash, "rw"),
              entry("ünïcødé/ファイル", 5, hash, "rw"), entry("trailing,", 6, "", "")}),
        make("large", "sha256", many),
    };
    for (const Manifest& m : cases) {
        SCOPED_TRACE(m.RepositoryName);
        // One text ties four routes together: Compose into a stream, String(), Parse from a stream
        // and ParseText from memory must all agree.
        std::string text = composed(m);
        EXPECT_EQ(parsed(text), m);
        EXPECT_EQ(m.String(), text);
        auto fromMemory = ParseText(text);
        // This check must be fatal, because the next line dereferences the result.
        ASSERT_TRUE(fromMemory);
        EXPECT_EQ(*fromMemory, m);
    }
}

// Hands out a text without any way to seek, as a pipe or a socket would.
class ForwardOnlyBuffer : public std::streambuf {
public:
    explicit ForwardOnlyBuffer(std::string text) : text_(std::move(text)) {
        // The pointers are taken from the member after the move, so they stay valid as long as the
        // buffer does. The whole text is the get area, and since neither seeking nor underflow is
        // overridden, the base class refuses seeks and reports the end of input once the text is
        // used up.
        setg(text_.data(), text_.data(), text_.data() + text_.size());
    }

private:
    std::string text_;
};

// The reader looks ahead on a stream that can seek (to size its entry list) and must then read
// from where the stream stood; a stream that cannot seek is read once.
TEST(ManifestFormat, ParseReadsFromTheStreamPosition) {
    std::vector<FileEntry> entries;
    entries.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
        entries.push_back(entry("dir/" + std::to_string(i) + std::string(40, 'f'), i,
                                "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU=", "rw"));
    }
    const Manifest m = make("game", "sha256", entries);
    const std::string text = composed(m);
    // A row takes about 100 bytes, 44 of them the hash, so 2000 rows come to roughly 200,000 bytes
    // against the 131,072 asked for here. Shortening the paths or the count can bring the text
    // below that.
    ASSERT_GT(text.size(), 128u * 1024) << "the text must span several read blocks";

    // The prefix is 14 bytes long and the read starts at offset 14. A reader that went back to
    // offset 0 after looking ahead would meet the key "ignored prefixName". Unknown keys are
    // skipped, so the fault would show as a missing repository name in the comparison, not as a
    // parse error.
    std::istringstream seekable("ignored prefix" + text);
    seekable.seekg(static_cast<std::streamoff>(std::string("ignored prefix").size()));
    auto fromSeekable = Parse(&seekable);
    ASSERT_TRUE(fromSeekable) << fromSeekable.error().message();
    EXPECT_EQ(*fromSeekable, m);

    // The stream does not own its buffer, so the buffer is declared first and outlives it.
    ForwardOnlyBuffer buffer(text);
    std::istream forwardOnly(&buffer);
    auto fromForwardOnly = Parse(&forwardOnly);
    ASSERT_TRUE(fromForwardOnly) << fromForwardOnly.error().message();
    EXPECT_EQ(*fromForwardOnly, m);
}

TEST(ManifestFormat, ComposeWritesTheExactByteForm) {
    // The Name and Hash rows are written even when empty, with the space after the colon, and a
    // blank line closes the header.
    EXPECT_EQ(composed(make("", "", {})), "Name: \nHash: \n\n");
    struct Case {
        FileEntry entry;
        std::string row;
    };
    // Flags come out in the fixed order c, s, d, r, w, x whatever order they were set in. The `c`
    // flag alone decides on the two extra columns, so "l" ends in ",0," although both values are
    // empty. White space forces quotes at the start of a field but not at its end, and `\.` is
    // quoted only when it is the whole field.
    const Case cases[] = {
        {entry("a/b.txt", 12, "H=", "wr"), "a/b.txt,12,H=,rw\n"},
        {entry("dir", 0, "", "d"), "dir,0,,d\n"},
        {entry("exe", 1, "H", "xd"), "exe,1,H,dx\n"},
        {entry("p.zip", 7, "H", "wcr", 70, "zip"), "p.zip,7,H,crw,70,zip\n"},
        {entry("l", 7, "H", "xwrsdc", 0, ""), "l,7,H,csdrwx,0,\n"},
        {entry("a,b", 1, "H", "r"), "\"a,b\",1,H,r\n"},
        {entry("a\"b", 1, "H", "r"), "\"a\"\"b\",1,H,r\n"},
        {entry(" lead", 1, "H", "r"), "\" lead\",1,H,r\n"},
        {entry("\xC2\xA0nbsp", 1, "H", "r"), "\"\xC2\xA0nbsp\",1,H,r\n"},
        {entry("trail ", 1, "H", "r"), "trail ,1,H,r\n"},
        {entry("\\.", 1, "H", "r"), "\"\\.\",1,H,r\n"},
        {entry("\\.x", 1, "H", "r"), "\\.x,1,H,r\n"},
        {entry("line\r\nbreak", 1, "H", "r"), "\"line\r\nbreak\",1,H,r\n"},
        {entry("", 0, "", ""), ",0,,\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Manifest m = make("n", "sha256", {c.entry});
        EXPECT_EQ(composed(m), "Name: n\nHash: sha256\n\n" + c.row);
    }
    // A flag stored as false is not set and is not written.
    FileEntry e = entry("f", 1, "H", "rw");
    // The key is now present with the value false. The row must keep its four columns, so the
    // writer has to look at the value and not at the presence of the key.
    e.Flags[FileFlag::COMPRESSED] = false;
    EXPECT_EQ(composed(make("n", "h", {e})), "Name: n\nHash: h\n\nf,1,H,rw\n");
}

TEST(ManifestFormat, FailingRowsGiveTheirMessages) {
    const std::string head = "Name: n\nHash: sha256\n\n";
    struct Case {
        std::string text;
        std::string message;
    };
    // The messages print the trimmed fields joined by single blanks, which is why the empty size
    // in "a,,h,rw" shows as two blanks in a row. The size 9223372036854775808 is one more than a
    // signed 64-bit integer can hold. Without a blank line after the header, a file row is read as
    // a header row and refused as such.
    const Case cases[] = {
        {"Name: a:b\n\n", "manifest.Parse: Could not parse header row: 'Name: a:b'"},
        {"just text\n", "manifest.Parse: Could not parse header row: 'just text'"},
        {"Name: n\na,1,h,rw\n", "manifest.Parse: Could not parse header row: 'a,1,h,rw'"},
        {head + "a,1,h\n", "manifest.Parse: Could not parse file row - Needs 4 columns: '[a 1 h]'"},
        {head + "a,1,h,rw,5\n",
         "manifest.Parse: Could not parse file row - Needs 4 columns: '[a 1 h rw 5]'"},
        {head + "a,1,h,crw\n",
         "manifest.Parse: Could not parse file row - Needs 6 columns: '[a 1 h crw]'"},
        {head + "a,1,h,crw,5,zip,x\n",
         "manifest.Parse: Could not parse file row - Needs 6 columns: '[a 1 h crw 5 zip x]'"},
        {head + "a, 1,h,rwq\n",
         "manifest.Parse: Could not parse file flag - Valid \"drwxcs\", got: 'rwq'"},
        {head + "a,1,h, R \n",
         "manifest.Parse: Could not parse file flag - Valid \"drwxcs\", got: 'R'"},
        {head + "a,1.5,h,rw\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a 1.5 h rw]'"},
        {head + "a,10KB,h,rw\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a 10KB h rw]'"},
        {head + "a,,h,rw\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a  h rw]'"},
        {head + "a,+-1,h,rw\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a +-1 h rw]'"},
        {head + "a,9223372036854775808,h,rw\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a 9223372036854775808 h "
         "rw]'"},
        {head + "a,1,h,crw,x,zip\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a 1 h crw x zip]'"},
        // The flags are checked before the size, the size before the column count.
        {head + "a,x,h,q,1\n",
         "manifest.Parse: Could not parse file flag - Valid \"drwxcs\", got: 'q'"},
        {head + "a,x,h,rw,1\n",
         "manifest.Parse: Could not parse file size - Not an integer: '[a x h rw 1]'"},
        // Only the first failing row counts.
        {head + "ok,1,h,rw\nb,1\nc,1,h,q\n",
         "manifest.Parse: Could not parse file row - Needs 4 columns: '[b 1]'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseError(c.text), c.message);
    }
    // A null stream gives an error of its own, without the "manifest.Parse: " prefix.
    EXPECT_EQ(Parse(nullptr).error().message(), "Cannot parse nil Reader");
}

TEST(ManifestFormat, QuotedAndTrimmedFields) {
    const std::string head = "Name: n\nHash: sha256\n\n";
    struct Case {
        std::string row;
        std::string path;
        std::string hash;
    };
    // Quotes are resolved first and white space is trimmed afterwards, so blanks inside the quotes
    // go too: `" spaced "` becomes `spaced`. A doubled quote stands for one, so `"h""2"""` reads
    // as `h"2"`. The trimming also covers the no-break space (C2 A0) and the ideographic space (E3
    // 80 80).
    const Case cases[] = {
        {"\"a,b\",1,h,rw", "a,b", "h"},
        {"\"a\"\"b\",1,h,rw", "a\"b", "h"},
        {"\"\",1,h,rw", "", "h"},
        {"\" spaced \",1,h,rw", "spaced", "h"},
        {"  padded  , 1 ,  h  , rw ", "padded", "h"},
        {"a,1,\"\",rw", "a", ""},
        {"a,1,\"h,with\"\"quote\",rw", "a", "h,with\"quote"},
        {"\"p\"\"1\",1,\"h\"\"2\"\"\",rw", "p\"1", "h\"2\""},  // doubled quotes in two fields
        {"\t\xC2\xA0unicode space\xE3\x80\x80,1,h,rw", "unicode space", "h"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.row);
        Manifest m = parsed(head + c.row + "\n");
        // After a failed parse the list is empty, so this must stop the test before entry 0 is
        // read.
        ASSERT_EQ(m.FileEntries.size(), 1u);
        EXPECT_EQ(m.FileEntries[0].Path(), c.path);
        EXPECT_EQ(m.FileEntries[0].Hash(), c.hash);
        EXPECT_EQ(m.FileEntries[0].Size, 1);
    }
    // A path beginning with white space is quoted when written, but trimmed when read back.
    Manifest leading = make("n", "h", {entry(" x", 1, "H", "r")});
    EXPECT_EQ(parsed(leading.String()).FileEntries[0].Path(), "x");
}

TEST(ManifestFormat, MalformedQuotingFails) {
    const std::string head = "Name: n\nHash: sha256\n\n";
    const std::string rows[] = {
        "a\"b,1,h,rw",      // quote inside a field that is not enclosed
        " \"a\",1,h,rw",    // enclosed field after a blank: the quote is not at the start
        "\"a\" ,1,h,rw",    // text after the closing quote
        "\"a\"b\",1,h,rw",  // single quote inside an enclosed field
        "\"unterminated,1,h,rw",
        "\"line\nbreak\",1,h,rw",  // a record cannot go on to the next line
    };
    for (const std::string& row : rows) {
        SCOPED_TRACE(row);
        std::string message = parseError(head + row + "\n");
        EXPECT_NE(message, "<no error>");
        EXPECT_FALSE(message.starts_with("manifest.Parse: ")) << message;
        EXPECT_TRUE(message.starts_with("line 4, column ")) << message;
    }
}

TEST(ManifestFormat, HeaderSection) {
    struct Case {
        std::string text;
        std::string name;
        std::string hash;
        std::size_t entries;
    };
    // Keys are case-sensitive and unknown ones are skipped, while a repeated key keeps its last
    // value. The first blank line ends the header, even as the very first line of the text; later
    // lines that are empty or hold only white space are passed over between rows.
    const Case cases[] = {
        {"Name: game\nHash: sha256\n\na,1,h,r\n", "game", "sha256", 1},
        {"\na,1,h,r\n", "", "", 1},
        {"   Name   :   spaced value  \n\n", "spaced value", "", 0},
        {"name: lower\nHASH: upper\nOther: x\n\n", "", "", 0},
        {"Name: first\nName: second\n\n", "second", "", 0},
        {"Name:\nHash:\t\n", "", "", 0},
        {"Name: n\n\n\n   \n\t\na,1,h,r\n\nb,2,h,r\n\n", "n", "", 2},
        {"Name: only headers\n", "only headers", "", 0},
        {"", "", "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        Manifest m = parsed(c.text);
        EXPECT_EQ(m.RepositoryName, c.name);
        EXPECT_EQ(m.HashAlgorithm, c.hash);
        EXPECT_EQ(m.FileEntries.size(), c.entries);
    }
    // A name holding ":" composes into text that the reader rejects.
    EXPECT_NE(parseError(make("a:b", "sha256", {}).String()), "<no error>");
}

// The version row is read where present and written only where a version is named, so a
// manifest without one keeps its old text byte for byte.
TEST(ManifestFormat, VersionRow) {
    struct Case {
        std::string text;
        std::string version;
    };
    // The version row may stand anywhere in the header, its value is trimmed, and its key is
    // case-sensitive like the others.
    const Case cases[] = {
        {"Name: game\nHash: sha256\nVersion: 1.1\n\n", "1.1"},
        {"Version:  2.0-beta \nName: game\n\n", "2.0-beta"},
        {"Name: game\nHash: sha256\n\n", ""},
        {"version: 1.1\n\n", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parsed(c.text).Version, c.version);
    }
    Manifest m = make("game", "sha256", {});
    EXPECT_EQ(m.String(), "Name: game\nHash: sha256\n\n");
    m.Version = "1.1";
    EXPECT_EQ(m.String(), "Name: game\nHash: sha256\nVersion: 1.1\n\n");
    EXPECT_EQ(parsed(m.String()), m);
}

TEST(ManifestFormat, CrLfReadsLikeLf) {
    const std::string lf =
        "Name: game\nHash: sha256\n\n\"quoted,path\",1,h,rw\ndir,0,,d\np.zip,5,h,crw,9,zip\n";
    std::string crlf;
    for (char c : lf) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    Manifest expected = parsed(lf);
    // Without this check, two failed parses would compare as equal empty manifests.
    ASSERT_EQ(expected.FileEntries.size(), 3u);
    EXPECT_EQ(parsed(crlf), expected);
    // Also without a terminator after the last line.
    EXPECT_EQ(parsed(crlf.substr(0, crlf.size() - 1)), expected);
    // The cut above leaves a lone CR after "zip"; this one ends the text right at "zip".
    EXPECT_EQ(parsed(crlf.substr(0, crlf.size() - 2)), expected);
}

TEST(ManifestFormat, LineLengthLimit) {
    const std::string head = "Name: n\nHash: sha256\n\n";
    const std::size_t limit = 64 * 1024;
    // The hash column takes the length: a path that long is refused for its own reason.
    const std::string rowStart = "p,1,";
    const std::string rowEnd = ",rw";
    // A row whose bytes, terminator included, come to `total`.
    auto row = [&](std::size_t total, std::string_view terminator) {
        // With "\n" and a total of 65536, the hash gets 65536 - 4 - 3 - 1 = 65528 letters. The
        // total must be at least the sum of the fixed parts, or the unsigned subtraction wraps
        // around.
        return rowStart +
               std::string(total - rowStart.size() - rowEnd.size() - terminator.size(), 'h') +
               rowEnd + std::string(terminator);
    };
    struct Case {
        std::string text;
        bool ok;
    };
    // The terminator counts towards the limit, and CR LF counts as two bytes. A last line without
    // a terminator may hold 65535 bytes, the same as the content of a line ended by LF. The limit
    // applies to each line alone: two full rows pass before the third fails.
    const Case cases[] = {
        {head + row(limit, "\n"), true},
        {head + row(limit + 1, "\n"), false},
        {head + row(limit, "\r\n"), true},
        {head + row(limit + 1, "\r\n"), false},
        {head + row(limit, ""), false},
        {head + row(limit - 1, ""), true},
        {head + row(limit, "\n") + row(limit, "\n") + row(limit + 1, "\n"), false},
        {std::string(limit, 'N') + "\n", false},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        // The index is traced because the texts are about 64 KiB or longer.
        SCOPED_TRACE(i);
        std::istringstream in(cases[i].text);
        // Parse is called directly, since parsed() would record a failure for the cases that are
        // meant to be refused.
        auto result = Parse(&in);
        EXPECT_EQ(result.has_value(), cases[i].ok) << (result ? "" : result.error().message());
        if (result) {
            // The hash must arrive uncut, so its length is worked out from the text. CR LF is
            // tested first because it also ends in LF; otherwise the bool from ends_with counts as
            // 1 or 0.
            EXPECT_EQ(result->FileEntries.back().Hash().size(),
                      cases[i].text.size() - head.size() - rowStart.size() - rowEnd.size() -
                          (cases[i].text.ends_with("\r\n") ? 2 : cases[i].text.ends_with('\n')));
        }
    }
}

// A stream buffer that fails after handing out `good` bytes.
class FailingBuffer : public std::streambuf {
public:
    explicit FailingBuffer(std::string good) : good_(std::move(good)) {
        setg(good_.data(), good_.data(), good_.data() + good_.size());
    }

protected:
    // Called once the good bytes are used up. The read functions of std::istream catch the
    // exception and set badbit, which tells a broken device from a normal end of input.
    int_type underflow() override { throw std::runtime_error("device gone"); }
    // No put area is set, so the first character written already lands here and is refused.
    int_type overflow(int_type) override { return traits_type::eof(); }

private:
    std::string good_;
};

TEST(ManifestFormat, StreamFailuresAreReported) {
    // The good bytes form a complete manifest. A reader that took the failure for the end of input
    // would succeed with one entry, and the check below would catch it.
    FailingBuffer readBuffer("Name: n\n\na,1,h,rw\n");
    std::istream in(&readBuffer);
    auto result = Parse(&in);
    ASSERT_FALSE(result);
    EXPECT_FALSE(result.error().message().starts_with("manifest.Parse"))
        << result.error().message();

    FailingBuffer writeBuffer("");
    std::ostream out(&writeBuffer);
    auto status = Compose(make("n", "h", {entry("a", 1, "h", "r")}), out);
    EXPECT_FALSE(status);
}

}  // namespace
}  // namespace manifest
