/**
 * Says so and ends the process with the status its first argument names, as
 * an application that ends itself does (System.exit): the launcher's code
 * after main never runs then.
 */
public final class ExitWith {
    public static void main(String[] args) {
        System.out.println("ending with " + args[0]);
        System.exit(Integer.parseInt(args[0]));
    }
}
