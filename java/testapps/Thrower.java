/** Its main method ends with an exception. */
public final class Thrower {
    public static void main(String[] args) {
        System.out.println("about to throw");
        throw new IllegalStateException("thrown on purpose");
    }
}
