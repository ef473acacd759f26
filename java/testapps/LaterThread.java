/**
 * Returns from main at once, as a window application that schedules its first
 * window does, leaving a thread of its own that says "thread done" after the
 * milliseconds of its first argument; the runtime ends once that thread has.
 */
public final class LaterThread {
    public static void main(String[] args) {
        final long delay = Long.parseLong(args[0]);
        Thread later = new Thread(() -> {
            try {
                Thread.sleep(delay);
            } catch (InterruptedException e) {
                return;
            }
            System.out.println("thread done");
        });
        later.start();
        System.out.println("main returns");
    }
}
