/** Prints its arguments, one per line in brackets, and a few properties. */
public final class EchoArgs {
    public static void main(String[] args) {
        System.out.println("args=" + args.length);
        for (String a : args) {
            System.out.println("[" + a + "]");
        }
        String p = System.getProperty("zen.prop");
        if (p != null) {
            System.out.println("zen.prop=" + p);
        }
        System.out.println("java.class.path=" + System.getProperty("java.class.path"));
    }
}
