import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.time.Instant;

/**
 * Records when it reached main, by the system's real-time clock (nanoseconds
 * since the epoch, the clock a starting process can read too), and its
 * arguments, one per line, in the file that ZEN_STAMP_OUT names: written
 * aside, then renamed, so it is whole or not there. Then runs until the file
 * that ZEN_STAMP_RELEASE names exists (a minute at most; not at all without
 * it), so that many starts overlap.
 */
public final class StartStamp {
    public static void main(String[] args) throws Exception {
        Instant reached = Instant.now();
        StringBuilder record = new StringBuilder();
        record.append(reached.getEpochSecond() * 1_000_000_000L + reached.getNano()).append('\n');
        for (String a : args) {
            record.append(a).append('\n');
        }
        Path out = Paths.get(System.getenv("ZEN_STAMP_OUT"));
        Path part = Paths.get(out + ".part");
        Files.write(part, record.toString().getBytes(StandardCharsets.UTF_8));
        Files.move(part, out, StandardCopyOption.ATOMIC_MOVE);
        String release = System.getenv("ZEN_STAMP_RELEASE");
        for (int i = 0; release != null && i < 600 && !Files.exists(Paths.get(release)); i++) {
            Thread.sleep(100);
        }
    }
}
