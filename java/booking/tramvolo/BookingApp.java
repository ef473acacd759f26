package tramvolo;

/**
 * The sample booking application: shows what the launcher handed it, so that a
 * run of the whole chain can be seen at a glance.
 */
public final class BookingApp {
    private BookingApp() {}

    public static void main(String[] args) {
        String[] labels = {"pseudo city code", "agent sign", "host code", "terminal identifier"};
        System.out.println("Tramvolo booking application started with " + args.length + " argument(s)");
        for (int i = 0; i < args.length; i++) {
            String label = i < labels.length ? labels[i] : "argument " + (i + 1);
            System.out.println("  " + label + ": " + args[i]);
        }
        String agency = System.getProperty("tramvolo.agency");
        if (agency != null) {
            System.out.println("  agency setting: " + agency);
        }
        System.out.println("Tramvolo booking application ended");
    }
}
