import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;

/**
 * Announces itself by creating the file named by its first argument, then
 * runs until the file named by its second argument exists (at most a minute).
 */
public final class HoldOn {
    public static void main(String[] args) throws Exception {
        Files.write(Paths.get(args[0]), new byte[0]);
        Path release = Paths.get(args[1]);
        for (int i = 0; i < 600 && !Files.exists(release); i++) {
            Thread.sleep(100);
        }
        System.out.println("released");
    }
}
