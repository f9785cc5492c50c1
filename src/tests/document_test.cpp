#include "document/document.h"
#include "document/xml.h"
#include "document/zip.h"

#include "base/paths.h"
#include "process.h"

#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;
using namespace brek;
using namespace brek::document;

namespace {

// Builds zip containers with Python's zipfile: (member name, text) pairs.
void make_zip(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& members) {
    std::string script = "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)\n";
    process::Command cmd("python3");
    cmd.arg("-c");
    for (size_t i = 0; i < members.size(); ++i)
        script += "z.writestr(sys.argv[" + std::to_string(2 + 2 * i) + "], sys.argv[" + std::to_string(3 + 2 * i) + "])\n";
    script += "z.close()\n";
    cmd.arg(script).arg(out.string());
    for (const auto& [name, body] : members) cmd.arg(name).arg(body);
    const auto r = process::run(cmd, "", process::Deadline::after(std::chrono::seconds(20)), 1 << 20);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error().text());
}

void run_python(const std::string& script, const fs::path& arg) {
    const auto r = process::run(process::Command("python3").arg("-c").arg(script).arg(arg.string()), "",
                                process::Deadline::after(std::chrono::seconds(60)), 1 << 20);
    ASSERT_TRUE(r && r->success()) << (r ? r->stderr_bytes : r.error().text());
}

void put(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

TEST(Documents, WhichFilesQualifyAndWhereTheirPreviewGoes) {
    for (const char* yes : {"REPORT.DOCX", "a.odp", "b.Csv", "c.epub", "d.xlsb", "e.pdf"}) EXPECT_TRUE(is_supported_path(yes)) << yes;
    for (const char* no : {"notes.docx.bak", "README", "x.txt", "docx"}) EXPECT_FALSE(is_supported_path(no)) << no;

    brek::testing::TempHome home;
    const fs::path csv = home.path() / "Q3 plan (final).csv";
    put(csv, "name,note\n\"Smith, J\",\"said \"\"hi\"\"\"\nA|B,x\n");
    auto preview = to_preview_file(csv);
    ASSERT_TRUE(preview) << preview.error().message;
    EXPECT_EQ(preview->filename().string(), "brek-document-preview-" + std::to_string(::getpid()) + "-Q3_plan__final_.csv.md");
    // Owner-only, in the private run-time folder rather than the shared temporary one.
    EXPECT_EQ(preview->parent_path(), *paths::runtime_dir());
    struct stat st {};
    ASSERT_EQ(::stat(preview->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(*paths::read_file(*preview),
              "# Q3 plan (final).csv\n\n| name | note |\n| --- | --- |\n| Smith, J | said \"hi\" |\n| A\\|B | x |\n");

    EXPECT_EQ(safe_name("Über café.odt"), "_ber_caf_.odt");
    EXPECT_EQ(title_of("/x/\xff.docx"), "document");
}

TEST(Documents, OfficeFormatsReadAsMarkdown) {
    brek::testing::TempHome home;
    const fs::path docx = home.path() / "a.docx";
    make_zip(docx, {{"word/document.xml",
                     R"(<?xml version="1.0"?><w:document xmlns:w="x"><w:body>)"
                     R"(<w:p><w:pPr><w:pStyle w:val="Heading2"/></w:pPr><w:r><w:t>Plan &amp; goals</w:t></w:r></w:p>)"
                     R"(<w:p><w:r><w:t xml:space="preserve">First </w:t></w:r><w:r><w:t>line</w:t></w:r></w:p>)"
                     R"(<w:tbl><w:tr><w:tc><w:p><w:r><w:t>k</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>v</w:t></w:r></w:p></w:tc></w:tr>)"
                     R"(<w:tr><w:tc><w:p><w:r><w:t>1</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r><w:t>2</w:t></w:r></w:p></w:tc></w:tr></w:tbl>)"
                     R"(</w:body></w:document>)"}});
    EXPECT_EQ(*to_markdown(docx), "## Plan & goals\n\nFirst line\n\n| k | v |\n| --- | --- |\n| 1 | 2 |\n\n");

    const fs::path xlsx = home.path() / "b.xlsx";
    make_zip(xlsx, {{"xl/workbook.xml", R"(<workbook><sheets><sheet name="Costs" sheetId="1"/></sheets></workbook>)"},
                    {"xl/sharedStrings.xml", R"(<sst><si><t>Item</t></si><si><r><t>Tea</t></r><r><t>pot</t></r></si></sst>)"},
                    {"xl/worksheets/sheet1.xml",
                     R"(<worksheet><sheetData><row r="1"><c r="A1" t="s"><v>0</v></c><c r="C1" t="inlineStr"><is><t>Paid</t></is></c></row>)"
                     R"(<row r="2"><c r="A2" t="s"><v>1</v></c><c r="B2"><v>12.5</v></c><c r="C2" t="b"><v>1</v></c></row></sheetData></worksheet>)"}});
    EXPECT_EQ(*to_markdown(xlsx), "## Costs\n\n| Item |  | Paid |\n| --- | --- | --- |\n| Teapot | 12.5 | TRUE |\n\n");

    const fs::path pptx = home.path() / "c.pptx";
    make_zip(pptx, {{"ppt/slides/slide10.xml", R"(<p:sld><a:p><a:r><a:t>Ten</a:t></a:r></a:p></p:sld>)"},
                    {"ppt/slides/slide2.xml", R"(<p:sld><a:p><a:r><a:t>Two</a:t></a:r></a:p></p:sld>)"}});
    EXPECT_EQ(*to_markdown(pptx), "## Slide 1\n\nTwo\n\n## Slide 2\n\nTen\n\n");

    const fs::path odt = home.path() / "d.odt";
    make_zip(odt, {{"content.xml", R"(<office:document-content><office:body><office:text>)"
                                   R"(<text:h text:outline-level="1">Title</text:h><text:p>a<text:s/>b</text:p>)"
                                   R"(</office:text></office:body></office:document-content>)"}});
    EXPECT_EQ(*to_markdown(odt), "# Title\n\na b\n\n");

    const fs::path ods = home.path() / "e.ods";
    make_zip(ods, {{"content.xml", R"(<office:spreadsheet><table:table table:name="S"><table:table-row>)"
                                   R"(<table:table-cell><text:p>x</text:p></table:table-cell>)"
                                   R"(<table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
                                   R"(<table:table-row table:number-rows-repeated="1048000"><table:table-cell table:number-columns-repeated="16384"/></table:table-row>)"
                                   R"(</table:table></office:spreadsheet>)"}});
    EXPECT_EQ(*to_markdown(ods), "## S\n\n| x |\n| --- |\n\n");

    const fs::path book = home.path() / "f.epub";
    make_zip(book, {{"META-INF/container.xml", R"(<container><rootfiles><rootfile full-path="OPS/pkg.opf"/></rootfiles></container>)"},
                    {"OPS/pkg.opf", R"(<package><manifest><item id="c2" href="text/two.xhtml"/><item id="c1" href="text/one.xhtml"/></manifest>)"
                                    R"(<spine><itemref idref="c1"/><itemref idref="c2"/></spine></package>)"},
                    {"OPS/text/one.xhtml", R"(<?xml version="1.0"?><!DOCTYPE html><html><head><title>x</title><style>p{}</style></head><body><h1>One</h1><p>Hello<br/>there&nbsp;&mdash;</p></body></html>)"},
                    {"OPS/text/two.xhtml", R"(<html><body><ul><li>item</li></ul><script>evil()</script></body></html>)"}});
    EXPECT_EQ(*to_markdown(book), "# One\n\nHello  \nthere\u00a0\u2014\n\n- item\n\n");

    const fs::path rtf_file = home.path() / "g.rtf";
    put(rtf_file, "{\\rtf1\\ansi{\\fonttbl{\\f0 Times;}}{\\*\\generator W;}\\f0 Caf\\'e9 \\{ok\\}\\par \\uc1\\u8364?5}");
    EXPECT_EQ(*to_markdown(rtf_file), "Café {ok}\n€5\n");
}

TEST(Documents, DamagedLegacyAndHostileFilesAreRefused) {
    brek::testing::TempHome home;
    const fs::path broken = home.path() / "broken.docx";
    put(broken, "PK\x03\x04 this is not really a zip");
    const auto r = to_preview_file(broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not convert '" + broken.string() + "': not a zip archive");
    EXPECT_TRUE(fs::is_empty(*paths::runtime_dir()));  // nothing written

    const fs::path legacy = home.path() / "old.doc";
    put(legacy, "\xD0\xCF\x11\xE0");
    EXPECT_EQ(to_markdown(legacy).error().message, "could not convert '" + legacy.string() + "': " + std::string(kLegacyReason));

    // An entity-expansion bomb is never expanded: its DTD is refused.
    const fs::path laughs = home.path() / "laughs.docx";
    make_zip(laughs, {{"word/document.xml", R"(<?xml version="1.0"?><!DOCTYPE x [<!ENTITY a "aaaaaaaaaa"><!ENTITY b "&a;&a;&a;&a;">]><w:document><w:p><w:r><w:t>&b;</w:t></w:r></w:p></w:document>)"}});
    EXPECT_NE(to_markdown(laughs).error().message.find("document type declaration"), std::string::npos);

    // A zip bomb: one member that declares little and inflates to much more,
    // and an archive whose members would unpack past 256 MiB.
    const fs::path bomb = home.path() / "bomb.docx";
    run_python(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
z.writestr('word/document.xml', b'<w:p>' + b'a' * (1 << 20))
z.close()
data = bytearray(open(sys.argv[1], 'rb').read())
# Lower the size the central directory declares for the member to 100 bytes.
at = data.rfind(b'PK\x01\x02')
data[at + 24:at + 28] = (100).to_bytes(4, 'little')
open(sys.argv[1], 'wb').write(bytes(data)))", bomb);
    EXPECT_NE(to_markdown(bomb).error().message.find("unpacks past its declared size"), std::string::npos);

    const fs::path big = home.path() / "big.xlsx";
    run_python(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED)
for i in range(1, 4):
    z.writestr('xl/worksheets/sheet%d.xml' % i, b' ' * (100 << 20))
z.close())", big);
    EXPECT_NE(to_markdown(big).error().message.find("more than 256 MiB"), std::string::npos);

    const fs::path many = home.path() / "many.pptx";
    run_python(R"(import sys, zipfile
z = zipfile.ZipFile(sys.argv[1], 'w')
for i in range(10001):
    z.writestr('f%d' % i, b'')
z.close())", many);
    EXPECT_NE(to_markdown(many).error().message.find("more than 10000 entries"), std::string::npos);
}

TEST(Documents, PdfThroughPdftotext) {
    brek::testing::TempHome home;
    // A one-page PDF written by hand, its cross-reference table computed.
    const fs::path pdf = home.path() / "one.pdf";
    run_python(R"(import sys
objs = [b'<< /Type /Catalog /Pages 2 0 R >>', b'<< /Type /Pages /Kids [3 0 R] /Count 1 >>',
        b'<< /Type /Page /Parent 2 0 R /MediaBox [0 0 300 200] /Contents 4 0 R /Resources << /Font << /F1 5 0 R >> >> >>',
        None, b'<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>']
stream = b'BT /F1 18 Tf 20 100 Td (Hello pages) Tj ET'
objs[3] = b'<< /Length %d >>\nstream\n' % len(stream) + stream + b'\nendstream'
out = bytearray(b'%PDF-1.4\n')
offsets = []
for i, o in enumerate(objs):
    offsets.append(len(out))
    out += b'%d 0 obj\n' % (i + 1) + o + b'\nendobj\n'
xref = len(out)
out += b'xref\n0 %d\n0000000000 65535 f \n' % (len(objs) + 1)
for off in offsets:
    out += b'%010d 00000 n \n' % off
out += b'trailer\n<< /Size %d /Root 1 0 R >>\nstartxref\n%d\n%%%%EOF\n' % (len(objs) + 1, xref)
open(sys.argv[1], 'wb').write(out))", pdf);
    const auto md = to_markdown(pdf);
    const bool have_tool = process::run(process::Command("pdftotext").arg("-v"), "",
                                        process::Deadline::after(std::chrono::seconds(10)), 1 << 16)
                               .has_value();
    if (!have_tool) {
        // Without poppler-utils the reason names the missing tool.
        ASSERT_FALSE(md);
        EXPECT_NE(md.error().message.find("pdftotext"), std::string::npos) << md.error().message;
        return;
    }
    ASSERT_TRUE(md) << md.error().message;
    EXPECT_NE(md->find("Hello pages"), std::string::npos);
}

TEST(Documents, XmlScannerKeepsEntitiesToThePredefinedOnes) {
    std::string seen;
    xml::Handler h;
    h.text = [&](const std::string& t) { seen += t; };
    ASSERT_TRUE(xml::walk("<a x='1'>&lt;&#65;&#x42;&amp;amp;&unknown;<![CDATA[<raw>]]><!-- c --></a>", h));
    EXPECT_EQ(seen, "<AB&amp;&unknown;<raw>");
    EXPECT_EQ(xml::attr(R"(w:val="Heading1" val='x')", "val"), "x");
    EXPECT_FALSE(xml::walk("<a><b", h));
}
