// Reference results for the report scanners, computed with java.util.regex:
// for each input (one hex-encoded UTF-8 text per line) it prints the header
// removal, the block split, and per block the dash-line removal, the License
// line, the Users lines, the user lines (leading run removed) and the quoted
// line parts, hex-encoded, in the format scanner_oracle prints.
import java.nio.charset.StandardCharsets;
import java.nio.file.*;
import java.util.*;
import java.util.regex.*;
public class PatternOracle {
  static String esc(String s) {
    StringBuilder b = new StringBuilder();
    for (byte x : s.getBytes(StandardCharsets.UTF_8)) b.append(String.format("%02x", x & 0xff));
    return b.toString();
  }
  static final Pattern HDR = Pattern.compile("(?m)^lmstat.*\n+.*\n+");
  static final Pattern DASH = Pattern.compile("\n+-+\n");
  static final Pattern LIC = Pattern.compile("^License.*\n");
  static final Pattern USERS = Pattern.compile("Users.*\\)");
  static final Pattern USER = Pattern.compile("\n+\\s+.*\\d+:\\d+");
  static final Pattern LEAD = Pattern.compile("\n+\\s+");
  static final Pattern QUOTE = Pattern.compile("\".*");
  public static void main(String[] a) throws Exception {
    for (String line : Files.readAllLines(Paths.get(a[0]))) {
      byte[] raw = new byte[line.length() / 2];
      for (int i = 0; i < raw.length; ++i) raw[i] = (byte) Integer.parseInt(line.substring(2 * i, 2 * i + 2), 16);
      String s = new String(raw, StandardCharsets.UTF_8);
      StringBuilder out = new StringBuilder();
      String h = HDR.matcher(s).replaceAll("");
      out.append("H ").append(esc(h));
      for (String blk0 : h.split("\n\n\n")) {
        String blk = DASH.matcher(blk0).replaceAll("");
        out.append(" | B ").append(esc(blk));
        Matcher m = LIC.matcher(blk);
        out.append(" L ").append(m.find() ? esc(m.group()) : "-");
        m = USERS.matcher(blk); out.append(" U"); while (m.find()) out.append(" ").append(esc(m.group()));
        m = USER.matcher(blk); out.append(" W"); while (m.find()) out.append(" ").append(esc(LEAD.matcher(m.group()).replaceAll("")));
        m = QUOTE.matcher(blk); out.append(" Q"); while (m.find()) out.append(" ").append(esc(m.group()));
      }
      System.out.println(out);
    }
  }
}
