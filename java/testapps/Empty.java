/** Returns at once: what is measured is everything around it. */
public final class Empty {
    public static void main(String[] args) {}
}
